/*
 * Checks the process-wide message buffer through its append and its text copy: line format, which
 * lines are dropped when it is full, and behaviour under several threads. The single instance
 * keeps its text from one test to the next, so a test either compares with a copy taken beforehand
 * or writes enough to push the old lines out. SplitLines turns a copy into lines, NumbersOf picks
 * the counters out of them, and Consecutive looks for gaps. The capacity test and the threaded
 * test both rest on that chain.
 */
#include "dump/dump_message_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/dump/dump_test_support.h"

namespace crash {
namespace {

using testing::LinesSince;

TEST(DumpMessageBufferTest, EachLineBeginsWithALineBreakAndEmptyLinesAreDropped) {
  auto& buffer = DumpMessageBuffer::Instance();
  EXPECT_EQ(&buffer, &DumpMessageBuffer::Instance());
  // The buffer may already hold lines, so the expected text is built on top of them. This needs
  // room for both new lines, since a full buffer drops lines from its front.
  const std::string before = buffer.MessageText();
  buffer.AppendMessage("Info: Read Excption Code %x", 0xc0000005u);
  buffer.AppendMessage("%s", "");
  buffer.AppendMessage("Error: %s #%d", "two", 2);
  EXPECT_EQ(buffer.MessageText(), before + "\nInfo: Read Excption Code c0000005\nError: two #2");
  EXPECT_EQ(LinesSince(before), (std::vector<std::string>{"Info: Read Excption Code c0000005", "Error: two #2"}));
}

// The lines of a text that begins with a line break, or one "<...>" entry
// telling how it is malformed.
std::vector<std::string> SplitLines(const std::string& text) {
  if (text.empty()) return {};
  if (text[0] != '\n') return {"<text without its leading line break>"};
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < text.size();) {
    const size_t next = text.find('\n', pos + 1);
    // For "\na\nb", pos 0 and next 2 give "a", then pos 2 without a further break gives "b". A
    // trailing line break yields an empty last entry, so it does not go unnoticed.
    lines.push_back(text.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1));
    pos = next == std::string::npos ? text.size() : next;
  }
  return lines;
}

// The numbers of the lines "<prefix><n> <padding>" of `lines`, in their order.
std::vector<int> NumbersOf(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<int> numbers;
  for (const auto& line : lines) {
    // std::stoi stops at the first character after the digits, so "flood 0999 ..." gives 999.
    // Lines with another prefix are skipped, not treated as errors.
    if (line.rfind(prefix, 0) == 0) numbers.push_back(std::stoi(line.substr(prefix.size())));
  }
  return numbers;
}

// An empty list or a single number passes, so callers that need lines to be present must check
// that separately.
bool Consecutive(const std::vector<int>& numbers) {
  for (size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] != numbers[i - 1] + 1) return false;
  }
  return true;
}

TEST(DumpMessageBufferTest, KeepsTheMostRecentWholeLinesUpToItsCapacity) {
  auto& buffer = DumpMessageBuffer::Instance();
  const std::string padding(90, '.');
  // The line break counts too: 12 characters of head and 90 of padding make 102.
  const size_t lineSize = std::string("\nflood 0000 ").size() + padding.size();
  // These lines come to 102000 characters, which must exceed the capacity so that whatever the
  // buffer held before is gone.
  for (int i = 0; i < 1000; ++i) buffer.AppendMessage("flood %04d %s", i, padding.c_str());
  std::string text = buffer.MessageText();
  EXPECT_LE(text.size(), DumpMessageBuffer::kCapacity);
  // If another whole line would still have fitted, more was dropped than necessary.
  EXPECT_GT(text.size(), DumpMessageBuffer::kCapacity - lineSize);
  const auto lines = SplitLines(text);
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) ASSERT_EQ(line.size() + 1, lineSize) << "a line was cut: " << line;
  const auto numbers = NumbersOf(lines, "flood ");
  EXPECT_EQ(numbers.size(), lines.size());
  EXPECT_TRUE(Consecutive(numbers));
  EXPECT_EQ(numbers.back(), 999);

  // A line longer than the whole capacity is cut to fit, and goes with the next line.
  const std::string huge(DumpMessageBuffer::kCapacity + 100, 'h');
  buffer.AppendMessage("%s", huge.c_str());
  text = buffer.MessageText();
  // The leading line break takes one character of the capacity, which leaves kCapacity - 1 for the
  // start of the text.
  EXPECT_EQ(text, "\n" + huge.substr(0, DumpMessageBuffer::kCapacity - 1));
  // Dropping works on whole lines, so making room for this short one removes the huge line
  // entirely.
  buffer.AppendMessage("after");
  EXPECT_EQ(buffer.MessageText(), "\nafter");
}

// Writers append numbered lines while readers take copies, far more than the
// capacity. Every copy must be whole lines within the capacity in which each
// writer's lines follow one another without a gap; the final text is the tail
// of all appends: each writer found in it ends with its last line.
TEST(DumpMessageBufferTest, ConcurrentAppendsAndReadsNeverInterleave) {
  auto& buffer = DumpMessageBuffer::Instance();
  constexpr int kWriters = 4;
  constexpr int kLines = 400;
  const std::string padding(100, '.');
  std::atomic<bool> writing{true};
  auto wellFormed = [&padding](const std::string& text) -> std::string {
    if (text.size() > DumpMessageBuffer::kCapacity) return "over the capacity";
    const auto lines = SplitLines(text);
    for (const auto& line : lines) {
      // Lines left by other tests are accepted as they are. A writer's line must end in a space
      // and the full padding; the size test comes first so that the subtraction cannot wrap below
      // zero.
      const bool whole = line.rfind("writer ", 0) != 0 ||
                         (line.size() > padding.size() && line.compare(line.size() - padding.size() - 1,
                                                                       std::string::npos, " " + padding) == 0);
      if (!whole) return "a line is not whole: " + line;
    }
    for (int w = 0; w < kWriters; ++w) {
      if (!Consecutive(NumbersOf(lines, "writer " + std::to_string(w) + " line "))) return "a gap in one writer's lines";
    }
    return "";
  };
  // One slot per reader: each thread touches only its own element, and the main thread looks at
  // them after the joins, so no lock is needed.
  std::vector<std::string> failures(2);
  std::vector<int> taken(2, 0);
  std::vector<std::thread> readers;
  for (size_t r = 0; r < failures.size(); ++r) {
    readers.emplace_back([&, r] {
      // The body runs at least once even if the writers finish first. After a failure the reader
      // keeps taking copies, so the load on the buffer stays and the first failure is kept.
      do {
        if (failures[r].empty()) failures[r] = wellFormed(buffer.MessageText());
        ++taken[r];
      } while (writing.load() && taken[r] < 2000);
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&buffer, &padding, w] {
      for (int i = 0; i < kLines; ++i) buffer.AppendMessage("writer %d line %d %s", w, i, padding.c_str());
    });
  }
  for (auto& t : writers) t.join();
  // Cleared only after the writers are joined, so readers overlap with the appends until the end
  // or their 2000 copies.
  writing = false;
  for (auto& t : readers) t.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");

  const std::string final = buffer.MessageText();
  EXPECT_EQ(wellFormed(final), "");
  EXPECT_GT(final.size(), DumpMessageBuffer::kCapacity / 2);
  const auto lines = SplitLines(final);
  std::set<std::string> distinct(lines.begin(), lines.end());
  // Writer and line number together make each line unique, so a smaller set would mean a line was
  // stored twice.
  EXPECT_EQ(distinct.size(), lines.size());
  ASSERT_FALSE(lines.empty());
  // Whichever writer appends last does so with its own last line, number 399. The spaces on both
  // sides make the whole number match.
  EXPECT_NE(lines.back().find(" line " + std::to_string(kLines - 1) + " "), std::string::npos) << lines.back();
  for (int w = 0; w < kWriters; ++w) {
    const auto numbers = NumbersOf(lines, "writer " + std::to_string(w) + " line ");
    // A writer that finished early may have been pushed out completely by the others, so having no
    // lines here is allowed.
    if (!numbers.empty()) {
      EXPECT_EQ(numbers.back(), kLines - 1);
    }
  }
}

}  // namespace
}  // namespace crash
