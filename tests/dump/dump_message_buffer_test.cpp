#include "dump/dump_message_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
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
  const std::string before = buffer.MessageText();
  buffer.AppendMessage("Info: Read Excption Code %x", 0xc0000005u);
  buffer.AppendMessage("%s", "");
  buffer.AppendMessage("Error: %s #%d", "two", 2);
  EXPECT_EQ(buffer.MessageText(), before + "\nInfo: Read Excption Code c0000005\nError: two #2");
  EXPECT_EQ(LinesSince(before), (std::vector<std::string>{"Info: Read Excption Code c0000005", "Error: two #2"}));
}

// Writers append numbered lines while readers take copies. Every copy must be a
// prefix of the final text that ends on a line boundary, and the final text
// must hold every line whole, exactly once.
TEST(DumpMessageBufferTest, ConcurrentAppendsAndReadsNeverInterleave) {
  auto& buffer = DumpMessageBuffer::Instance();
  const std::string before = buffer.MessageText();
  constexpr int kWriters = 4;
  constexpr int kLines = 400;
  const std::string padding(100, '.');
  std::atomic<bool> writing{true};
  // What a reader keeps of each copy: its length and its last characters.
  struct Snapshot {
    size_t size;
    std::string tail;
  };
  std::vector<std::vector<Snapshot>> snapshots(2);

  std::vector<std::thread> readers;
  for (auto& taken : snapshots) {
    readers.emplace_back([&buffer, &writing, &taken] {
      auto take = [&] {
        const std::string text = buffer.MessageText();
        const size_t keep = std::min<size_t>(text.size(), 300);
        taken.push_back({text.size(), text.substr(text.size() - keep)});
      };
      while (writing.load() && taken.size() < 5000) take();
      take();
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&buffer, &padding, w] {
      for (int i = 0; i < kLines; ++i) buffer.AppendMessage("writer %d line %d %s", w, i, padding.c_str());
    });
  }
  for (auto& t : writers) t.join();
  writing = false;
  for (auto& t : readers) t.join();

  const std::string final = buffer.MessageText();
  for (const auto& taken : snapshots) {
    ASSERT_FALSE(taken.empty());
    for (const auto& snapshot : taken) {
      ASSERT_LE(snapshot.size, final.size());
      ASSERT_EQ(final.compare(snapshot.size - snapshot.tail.size(), snapshot.tail.size(), snapshot.tail), 0)
          << "a read saw text that later changed";
      ASSERT_TRUE(snapshot.size == final.size() || final[snapshot.size] == '\n') << "a read ended inside a line";
    }
  }
  const auto lines = LinesSince(before);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kWriters * kLines));
  std::set<std::string> distinct(lines.begin(), lines.end());
  EXPECT_EQ(distinct.size(), lines.size());
  for (int w = 0; w < kWriters; ++w) {
    int next = 0;  // one writer's lines keep their order
    for (const auto& line : lines) {
      const std::string prefix = "writer " + std::to_string(w) + " line ";
      if (line.rfind(prefix, 0) != 0) continue;
      EXPECT_EQ(line, prefix + std::to_string(next) + " " + padding);
      ++next;
    }
    EXPECT_EQ(next, kLines);
  }
}

}  // namespace
}  // namespace crash
