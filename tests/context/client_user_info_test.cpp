// The custom dump items and the script-runtime text as they come out of a
// client's memory image, through the test double, where a read must fail,
// stop short or throw at one exact step.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>

#include <map>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/dump_request_pipeline.h"
#include "context/crash_context.h"
#include "fake_client_memory.h"

namespace crash {
namespace {

using testing::FakeClientMemory;
using testing::ScriptedOs;
using Items = std::map<std::string, std::string>;

// Where the client's variables and the arrays they point to lie in the image.
constexpr uint32_t kItemCountAddr = 0x1000;
constexpr uint32_t kItemValueLenAddr = 0x1010;
constexpr uint32_t kItemKeyListPtrAddr = 0x1020;
constexpr uint32_t kItemValueListAddr = 0x1030;
constexpr uint32_t kPythonInfoLenAddr = 0x1040;
constexpr uint32_t kPythonInfoAddr = 0x1050;
// The arrays start far enough apart not to overlap: 4096 key slots of 32 bytes take 0x20000 bytes
// and end at 0x60000, well before the values at 0x80000.
constexpr uint32_t kLengthsArray = 0x20000;
constexpr uint32_t kKeySlots = 0x40000;
constexpr uint32_t kValues = 0x80000;
constexpr uint32_t kPythonText = 0x4000000;

// No line break precedes this line, so it is glued to whatever text comes before it, as
// kDefaultText shows.
constexpr char kInfoLine[] = "Info: dmp type is out of process!";
constexpr char kMemoryHeading[] = "\nSystem Memory Info:";

struct Item {
  std::string keySlot;  // up to 32 bytes; the rest of the slot is NUL
  std::string value;    // its length is the declared length
};

// What the client holds when it asks for a dump.
struct ClientImage {
  // An entry named exactly "version" is what makes the collector read the items. Tests that
  // replace this list without that name expect no items from a fresh record.
  std::vector<std::u16string> infoNames = {u"product", u"version"};
  std::vector<Item> items = {{"url", "http://127.0.0.1/upload"}, {"debug", "1"}, {"logFilePath1", "/tmp/a.log"}};
  // The three optional fields let the declared numbers disagree with the data really stored, which
  // is how the limit and short-read cases are built.
  std::optional<uint32_t> count;                 // the item count, when not items.size()
  // Store indexes this by item, so it needs at least as many entries as there are items.
  std::optional<std::vector<uint32_t>> lengths;  // declared lengths, when not the values' sizes
  std::string python = "Python 3.11.4";
  std::optional<uint32_t> pythonLength;  // when not python.size()
};

// Lays the image out with the indirection the collector follows: the two length and count
// variables hold plain numbers, while the other four hold the address of an array or text. Putting
// at an address replaces what was there, so a test can store a second image over the first.
// Failures and throwers scripted in the memory double are kept apart and survive this call.
void Store(FakeClientMemory& memory, const ClientImage& image) {
  memory.PutUint32(kItemCountAddr, image.count.value_or(static_cast<uint32_t>(image.items.size())));
  memory.PutUint32(kItemValueLenAddr, kLengthsArray);
  memory.PutUint32(kItemKeyListPtrAddr, kKeySlots);
  memory.PutUint32(kItemValueListAddr, kValues);
  memory.PutUint32(kPythonInfoLenAddr, image.pythonLength.value_or(static_cast<uint32_t>(image.python.size())));
  memory.PutUint32(kPythonInfoAddr, kPythonText);

  std::vector<uint8_t> lengths;
  std::vector<uint8_t> slots;
  std::string values;
  for (size_t i = 0; i < image.items.size(); ++i) {
    const Item& item = image.items[i];
    const uint32_t length = image.lengths ? (*image.lengths)[i] : static_cast<uint32_t>(item.value.size());
    // Lowest byte first, as a Windows client holds its integers: 23 becomes 17 00 00 00 in hex.
    for (int b = 0; b < 4; ++b) lengths.push_back(static_cast<uint8_t>(length >> (8 * b)));
    std::string slot = item.keySlot;
    // Pads a short key with NULs and cuts a long one. A key of exactly 32 characters leaves no NUL
    // in its slot, and the reader has to stop at the slot's end.
    slot.resize(32, '\0');
    slots.insert(slots.end(), slot.begin(), slot.end());
    // Values are packed with no separator, so each start is the sum of the lengths before it. In
    // the default image the values start at offsets 0, 23 and 24.
    values += item.value;
  }
  memory.Put(kLengthsArray, lengths);
  memory.Put(kKeySlots, slots);
  memory.PutText(kValues, values);
  memory.PutText(kPythonText, image.python);
}

// The message carries the addresses of the client's variables, not of the arrays, so the collector
// has to read each pointer before the data behind it.
PipeMessage RegisterMessage() {
  PipeMessage message{};
  message.kind = static_cast<uint32_t>(MessageKind::Register);
  message.processId = 4242;
  message.pythonInfoAddr = kPythonInfoAddr;
  message.pythonInfoLenAddr = kPythonInfoLenAddr;
  message.itemValueListAddr = kItemValueListAddr;
  message.itemKeyListPtrAddr = kItemKeyListPtrAddr;
  message.itemValueLenAddr = kItemValueLenAddr;
  message.itemCountAddr = kItemCountAddr;
  return message;
}

void SetCustomInfo(ClientRecord& record, const std::vector<std::u16string>& names) {
  record.customInfoCount = static_cast<uint32_t>(names.size());
  record.customInfo = std::make_unique<CustomInfoEntry[]>(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const std::u16string& name = names[i];
    // At most 64 units are copied, so a longer name is cut and one of 64 or more fills the field
    // without a terminator.
    for (size_t u = 0; u < 64 && u < name.size(); ++u) record.customInfo[i].name[u] = name[u];
  }
}

// The part of the text that comes before the memory section; fails the test
// when the memory and disk sections do not follow it.
std::string UserInfoPart(const std::string& text) {
  const size_t memory = text.find(kMemoryHeading);
  EXPECT_NE(memory, std::string::npos) << text;
  // EXPECT lets the function go on, so the whole text is returned here and the caller's comparison
  // shows it.
  if (memory == std::string::npos) return text;
  EXPECT_NE(text.find("\nSystem Disk Info:", memory), std::string::npos) << text;
  return text.substr(0, memory);
}

// The line noting the last error that an exception left. On Windows a C++
// exception is unwound by the system (RaiseException, RtlUnwindEx), which may
// change the thread's last error before the catch block reads it: under wine
// it reads 0 there, so either number is the logic working as built.
constexpr char kExceptionLine[] = "\n Waring: get user inof out of process failed! error code:";
// Gives the line to expect from the number set just before the throw. Outside Windows the text is
// not looked at, hence the maybe_unused. On Windows a noted 0 is accepted too, but no other
// number, so a wrong code still fails the test.
std::string ExceptionLineAsNoted([[maybe_unused]] const std::string& text, DWORD lastErrorAtThrow) {
  std::string expected = kExceptionLine + std::to_string(lastErrorAtThrow);
#ifdef _WIN32
  const size_t at = text.find(kExceptionLine);
  // The two extra characters compared are the digit and the line break after it, so 0 must be the
  // whole number. The break comes from the memory heading that follows.
  if (at != std::string::npos && text.compare(at, expected.size(), expected) != 0 &&
      text.compare(at, std::strlen(kExceptionLine) + 2, kExceptionLine + std::string("0\n")) == 0) {
    std::cout << "[ windows  ] the unwinding reset the last error " << lastErrorAtThrow << " to 0\n";
    expected = kExceptionLine + std::string("0");
  }
#endif
  return expected;
}

class ClientUserInfoTest : public ::testing::Test {
 protected:
  // Attach leaves the double holding pointers to memory_ and os_, which works because both live as
  // long as the fixture.
  ClientUserInfoTest() : record_(nullptr, os_, RegisterMessage()) { memory_.Attach(os_); }

  // Runs one request from image to text. Scripted failures must be set up before this call, as the
  // reads happen inside it. Afterwards the record holds the items and the version flag, which
  // tests check separately. Calling it again on the same fixture acts as a further request from
  // the same client.
  std::string Collect(const ClientImage& image) {
    Store(memory_, image);
    SetCustomInfo(record_, image.infoNames);
    RecordCrashContext(record_, CollectCrashContext(os_, record_));
    return UserInfoPart(record_.contextText);
  }

  // Members are built in this order and destroyed in reverse, so the record is created from a
  // finished os_ and is gone before it.
  ScriptedOs os_;
  FakeClientMemory memory_;
  ClientRecord record_;
};

const Items kDefaultItems = {{"url", "http://127.0.0.1/upload"}, {"debug", "1"}, {"logFilePath1", "/tmp/a.log"}};
// These two stand above kImageCases because the table copies them while it is initialized, and
// objects in one source file are initialized in order of definition.
const std::string kDefaultText = std::string("Python 3.11.4") + kInfoLine;

// ---------------------------------------------------------------------------
// Images that are read well, or end the items on purpose.

struct ImageCase {
  const char* name;
  // Changes the default image in place, so a case names just what differs from it.
  std::function<void(ClientImage&)> shape;
  std::string text;  // before the memory section
  Items items;
  uint32_t hasVersion = 1;
};

// GoogleTest finds this through the type's namespace and prints the name on failure. Without it
// the parameter would appear as raw bytes.
void PrintTo(const ImageCase& c, std::ostream* out) { *out << c.name; }

class ImageTable : public ClientUserInfoTest, public ::testing::WithParamInterface<ImageCase> {};

// Checks the three results of a request together, so a case that expects an error text also proves
// that the items were dropped or kept and that the flag is right.
TEST_P(ImageTable, GivesTextAndItems) {
  ClientImage image;
  GetParam().shape(image);
  EXPECT_EQ(Collect(image), GetParam().text);
  EXPECT_EQ(record_.customItems, GetParam().items);
  EXPECT_EQ(record_.hasVersionEntry, GetParam().hasVersion);
}

// The name test is exact: other letter case, a missing letter or extra characters do not count as
// "version". Any message about the items comes before the script-runtime text, and neither part
// stops the other. A count of 4097 is refused, while 0 gives a warning and still sets the version
// flag.
const ImageCase kImageCases[] = {
    {"ThreeItems", [](ClientImage&) {}, kDefaultText, kDefaultItems},
    {"NoVersionEntry",
     [](ClientImage& i) { i.infoNames = {u"Version", u"versio", u"version2", u"VERSION"}; },
     kDefaultText,
     {},
     0},
    {"NoCustomInfoBlock", [](ClientImage& i) { i.infoNames = {}; }, kDefaultText, {}, 0},
    {"VersionNameFillsItsField",
     [](ClientImage& i) { i.infoNames = {std::u16string(u"version") + std::u16string(57, u'x')}; },
     kDefaultText,
     {},
     0},
    {"ItemCountZero",
     [](ClientImage& i) { i.count = 0; },
     std::string("Warning: cusomt dump info item count is 0!") + kDefaultText,
     {}},
    {"ValueOfLengthZero",
     [](ClientImage& i) { i.items = {{"a", "1"}, {"empty", ""}, {"b", "2"}}; },
     kDefaultText,
     {{"a", "1"}, {"empty", ""}, {"b", "2"}}},
    {"InnerNulCutsValueButNextStartsAfterFullLength",
     [](ClientImage& i) { i.items = {{"a", std::string("ab\0cd", 5)}, {"b", "next"}}; },
     kDefaultText,
     {{"a", "ab"}, {"b", "next"}}},
    {"DuplicateKeysLaterWins",
     [](ClientImage& i) { i.items = {{"k", "first"}, {"x", "y"}, {"k", "second"}}; },
     kDefaultText,
     {{"k", "second"}, {"x", "y"}}},
    {"EmptyKeyIsAKey", [](ClientImage& i) { i.items = {{"", "v"}}; }, kDefaultText, {{"", "v"}}},
    {"KeySlotWithoutNulTakesAll32Bytes",
     [](ClientImage& i) { i.items = {{std::string(32, 'K'), "v"}, {"after", "w"}}; },
     kDefaultText,
     {{std::string(32, 'K'), "v"}, {"after", "w"}}},
    {"ScriptRuntimeLengthZero",
     [](ClientImage& i) { i.python = ""; },
     kInfoLine,
     kDefaultItems},
    {"ScriptRuntimeTextIsGluedToInfoLine",
     [](ClientImage& i) { i.python = "tail-char!"; },
     std::string("tail-char!") + kInfoLine,
     kDefaultItems},
    {"ScriptRuntimeTextEndsAtInnerNul",
     [](ClientImage& i) { i.python = std::string("py\0rest", 7); },
     std::string("py") + kInfoLine,
     kDefaultItems},
    {"ItemCountAboveLimit",
     [](ClientImage& i) { i.count = 4097; },
     std::string("Error: read custom dump item count failed , error code : 8") + kDefaultText,
     {}},
    {"ValueLengthsAboveLimit",
     [](ClientImage& i) {
       i.items = {{"a", "x"}, {"b", "y"}};
       // The sum is 16777217, one byte over 16 MiB. The lengths themselves are read without
       // trouble, so the refusal is reported under the values' message.
       i.lengths = std::vector<uint32_t>{16u << 20, 1};
     },
     std::string("\n Error: get itemValueList data error, error code:8") + kDefaultText,
     {}},
    {"ValueLengthsWhoseSumWraps32Bits",
     [](ClientImage& i) {
       i.items = {{"a", "x"}, {"b", "y"}};
       // Added in 32 bits these lengths give 0, which would pass a limit check. The sum has to be
       // taken in a wider type, or checked before each addition, to be refused.
       i.lengths = std::vector<uint32_t>{0xFFFFFFFFu, 1};
     },
     std::string("\n Error: get itemValueList data error, error code:8") + kDefaultText,
     {}},
    {"ScriptRuntimeLengthAboveLimit",
     [](ClientImage& i) { i.pythonLength = (16u << 20) + 1; },
     std::string("\n get python info length error, error code:8") + kInfoLine,
     kDefaultItems},
    {"ScriptRuntimeLengthAllOnes",
     [](ClientImage& i) { i.pythonLength = 0xFFFFFFFFu; },
     std::string("\n get python info length error, error code:8") + kInfoLine,
     kDefaultItems},
};

// The names become part of the test names, so they have to be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Images, ImageTable, ::testing::ValuesIn(kImageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// 4096 is the largest accepted count, the table's 4097 being the first one refused. Distinct keys
// from k0 to k4095 make a lost or repeated slot show up in the map.
TEST_F(ClientUserInfoTest, ItemCountAtLimitIsRead) {
  ClientImage image;
  image.items.clear();
  Items expected;
  for (int n = 0; n < 4096; ++n) {
    image.items.push_back({"k" + std::to_string(n), "v"});
    expected["k" + std::to_string(n)] = "v";
  }
  EXPECT_EQ(Collect(image), kDefaultText);
  EXPECT_EQ(record_.customItems, expected);
}

// A single value whose declared length equals the limit exactly, so a comparison that also refused
// equality would fail here.
TEST_F(ClientUserInfoTest, ValuesAtLimitAreRead) {
  ClientImage image;
  const std::string big(kMaxCustomValueBytes, 'z');
  image.items = {{"big", big}};
  EXPECT_EQ(Collect(image), kDefaultText);
  EXPECT_EQ(record_.customItems, (Items{{"big", big}}));
}

// The table shows that no items come out in this case. This test shows that the client's count and
// lengths variables are not even touched.
TEST_F(ClientUserInfoTest, NoVersionEntryReadsNoItemVariable) {
  ClientImage image;
  image.infoNames = {u"Version"};
  Collect(image);
  for (uint32_t address : memory_.reads()) {
    EXPECT_NE(address, kItemCountAddr);
    EXPECT_NE(address, kItemValueLenAddr);
  }
}

TEST_F(ClientUserInfoTest, ItemCountAboveLimitReadsNothingMore) {
  ClientImage image;
  // With this count, array sizes computed in 32 bits would wrap. The count must therefore be
  // refused before the pointer to the lengths is fetched.
  image.count = 0xFFFFFFFFu;
  EXPECT_EQ(Collect(image), std::string("Error: read custom dump item count failed , error code : 8") + kDefaultText);
  for (uint32_t address : memory_.reads()) EXPECT_NE(address, kItemValueLenAddr);
}

// Items are merged into the record, not replaced: a=1, b=2 followed by b=3, c=4 leaves a=1, b=3,
// c=4. The items of the second request are read although its names lack "version", because the
// flag set by the first one still holds.
TEST_F(ClientUserInfoTest, ItemsPersistAcrossRequestsAndVersionStaysOn) {
  ClientImage first;
  first.items = {{"a", "1"}, {"b", "2"}};
  Collect(first);
  ASSERT_EQ(record_.customItems, (Items{{"a", "1"}, {"b", "2"}}));

  // The second request's block no longer names "version": the flag stays set.
  ClientImage second;
  second.infoNames = {u"product"};
  second.items = {{"b", "3"}, {"c", "4"}};
  second.python = "again";
  EXPECT_EQ(Collect(second), std::string("again") + kInfoLine);
  EXPECT_EQ(record_.customItems, (Items{{"a", "1"}, {"b", "3"}, {"c", "4"}}));
  EXPECT_EQ(record_.hasVersionEntry, 1u);

  // A request whose count is 0 leaves the map as it was.
  ClientImage third;
  third.count = 0;
  third.items.clear();
  Collect(third);
  EXPECT_EQ(record_.customItems, (Items{{"a", "1"}, {"b", "3"}, {"c", "4"}}));
}

TEST_F(ClientUserInfoTest, ContextTextIsRebuiltAtEveryRequest) {
  ClientImage image;
  // The first result is dropped on purpose. If text were appended across requests, the second one
  // would show the default text twice.
  Collect(image);
  EXPECT_EQ(Collect(image), kDefaultText);
}

// ---------------------------------------------------------------------------
// Each read of client memory failing in turn.

struct ReadStep {
  const char* name;
  uint32_t address;
  const char* message;
  bool itemsPart;  // false: the script-runtime part
};

// Pointer and data reads have rows of their own, since each reports a different message. The row's
// address is where that one read begins, so the reads before it still succeed.
const ReadStep kReadSteps[] = {
    {"ItemCount", kItemCountAddr, "Error: read custom dump item count failed , error code : ", true},
    {"LengthsPointer", kItemValueLenAddr, "\n Error: get itemValueLen addr error, error code:", true},
    {"Lengths", kLengthsArray, "\n Error: get itemValueLen data error, error code:", true},
    {"KeysPointer", kItemKeyListPtrAddr, "\n Error: get itemKeyListPtr addr error, error code:", true},
    {"Keys", kKeySlots, "\n Error: get itemKeyList data error, error code:", true},
    {"ValuesPointer", kItemValueListAddr, "\n Error: get itemValueList addr error, error code:", true},
    {"Values", kValues, "\n Error: get itemValueList data error, error code:", true},
    {"PythonLength", kPythonInfoLenAddr, "\n get python info length error, error code:", false},
    {"PythonPointer", kPythonInfoAddr, "\n get python info addr error, error code:", false},
    {"PythonText", kPythonText, "\n get python info error, error code:", false},
};

// The order matters: ReadFailureName uses the enumerator's number as an index into its list of
// suffixes.
enum class Breakage { Fails, FailsWithHighCode, StopsShort };

struct ReadFailureCase {
  ReadStep step;
  Breakage breakage;
};

void PrintTo(const ReadFailureCase& c, std::ostream* out) {
  *out << c.step.name << " breakage " << static_cast<int>(c.breakage);
}

class ReadFailureTable : public ClientUserInfoTest, public ::testing::WithParamInterface<ReadFailureCase> {};

// Runs the default image with one broken read. A failure among the items puts its message in front
// of the usual text and leaves no items. A failure in the script-runtime part puts its message in
// place of that text, and the items stay complete.
TEST_P(ReadFailureTable, ReportsMessageAndNumberInPlace) {
  const auto& [step, breakage] = GetParam();
  std::string number;
  switch (breakage) {
    case Breakage::Fails:
      memory_.FailAt(step.address, ERROR_ACCESS_DENIED);
      number = "5";
      break;
    case Breakage::FailsWithHighCode:
      // As a signed 32-bit number this code would print as -1073741819.
      memory_.FailAt(step.address, 0xC0000005u);
      number = "3221225477";  // unsigned, never negative
      break;
    case Breakage::StopsShort:
      // The read reports success here, so the byte count alone reveals the problem. The number
      // comes from the collector's own constant and not from the last error.
      memory_.ShortAt(step.address);
      number = std::to_string(kShortReadErrorCode);
      break;
  }
  const std::string text = Collect(ClientImage{});
  const std::string failure = step.message + number;
  if (step.itemsPart) {
    EXPECT_EQ(text, failure + kDefaultText);
    // The record is new, so an empty map proves that keys or lengths read before the failure were
    // not stored on their own.
    EXPECT_TRUE(record_.customItems.empty());
  } else {
    EXPECT_EQ(text, failure + kInfoLine);
    EXPECT_EQ(record_.customItems, kDefaultItems);
  }
}

// Crosses the 10 reads with the 3 kinds of breakage, giving 30 cases.
std::vector<ReadFailureCase> AllReadFailures() {
  std::vector<ReadFailureCase> cases;
  for (const ReadStep& step : kReadSteps) {
    for (Breakage b : {Breakage::Fails, Breakage::FailsWithHighCode, Breakage::StopsShort}) cases.push_back({step, b});
  }
  return cases;
}

// Joins step and breakage into a name such as KeysStopsShort, unique for each case.
std::string ReadFailureName(const ::testing::TestParamInfo<ReadFailureCase>& info) {
  static const char* const kKinds[] = {"Fails", "FailsWithHighCode", "StopsShort"};
  return std::string(info.param.step.name) + kKinds[static_cast<int>(info.param.breakage)];
}

INSTANTIATE_TEST_SUITE_P(EveryRead, ReadFailureTable, ::testing::ValuesIn(AllReadFailures()), ReadFailureName);

// The two parts fail independently and each keeps its own error number: 998 from the key slots,
// then 299 from the script-runtime pointer.
TEST_F(ClientUserInfoTest, ItemsAndScriptRuntimeFailTogether) {
  memory_.FailAt(kKeySlots, ERROR_NOACCESS);
  memory_.FailAt(kPythonInfoAddr, ERROR_PARTIAL_COPY);
  EXPECT_EQ(Collect(ClientImage{}),
            std::string("\n Error: get itemKeyList data error, error code:998") +
                "\n get python info addr error, error code:299" + kInfoLine);
}

TEST_F(ClientUserInfoTest, UnmappedValuesAreAPartialCopy) {
  ClientImage image;
  // The declared lengths add up to 124 bytes while the image holds 34. The double delivers those
  // 34 and reports success, so the collector has to compare the counts itself.
  image.lengths = std::vector<uint32_t>{23, 1, 100};  // runs past the values the client holds
  EXPECT_EQ(Collect(image), std::string("\n Error: get itemValueList data error, error code:") +
                                std::to_string(kShortReadErrorCode) + kDefaultText);
}

// ---------------------------------------------------------------------------
// An exception inside the reading abandons the rest of it.

TEST_F(ClientUserInfoTest, ExceptionKeepsWhatWasReadAndNotesLastError) {
  // By this read the items and the script-runtime length have been read. The last error is set
  // right before the throw, so the number in the text can be traced to this point.
  memory_.ThrowAt(kPythonInfoAddr, [this] {
    os_.real().SetLastError(1234);
    throw std::bad_alloc();
  });
  ClientImage image;
  // Does the steps of Collect by hand, because the checks need the whole text, including the
  // sections after the user info.
  Store(memory_, image);
  SetCustomInfo(record_, image.infoNames);
  RecordCrashContext(record_, CollectCrashContext(os_, record_));
  const std::string& text = record_.contextText;
  const std::string expected = ExceptionLineAsNoted(text, 1234);
  ASSERT_EQ(text.substr(0, expected.size()), expected) << text;
  // The info line is lost along with the script-runtime text, but the memory section must follow
  // directly after the exception line.
  EXPECT_EQ(text.find(kInfoLine), std::string::npos);
  EXPECT_EQ(text.compare(expected.size(), std::strlen(kMemoryHeading), kMemoryHeading), 0) << text;
  EXPECT_NE(text.find("\nSystem Disk Info:"), std::string::npos);
  EXPECT_EQ(record_.customItems, kDefaultItems);
}

// The items part fails first with code 5 and leaves its message. The later exception adds its line
// after that message and does not replace it.
TEST_F(ClientUserInfoTest, ExceptionAfterAnItemsMessageKeepsTheMessage) {
  memory_.FailAt(kItemValueListAddr, ERROR_ACCESS_DENIED);
  memory_.ThrowAt(kPythonInfoLenAddr, [this] {
    os_.real().SetLastError(7);
    throw std::length_error("too long");
  });
  ClientImage image;
  Store(memory_, image);
  SetCustomInfo(record_, image.infoNames);
  RecordCrashContext(record_, CollectCrashContext(os_, record_));
  EXPECT_EQ(UserInfoPart(record_.contextText),
            "\n Error: get itemValueList addr error, error code:5" + ExceptionLineAsNoted(record_.contextText, 7));
}

}  // namespace
}  // namespace crash
