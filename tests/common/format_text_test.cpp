/*
 * Checks the narrow and the UTF-16 formatter by comparing their results with literal expected
 * text. Tables run many conversions, flags and argument kinds through one loop, while separate
 * tests take output of thousands of characters and widths beyond the 32-bit range. The tests share
 * no state, so they can run in any order.
 */
#include "common/format_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

namespace crash {
namespace {

TEST(FormatTextTest, FormatsToExactlyTheNeededLength) {
  struct Case {
    std::string got;
    std::string want;
  };
  // 2.25 is exact in binary, so %5.1f meets a true tie and is expected to give 2.2, padded to five
  // characters.
  const Case cases[] = {
      {FormatText("plain"), "plain"},
      {FormatText("%s=%d", "count", -7), "count=-7"},
      {FormatText("Info: Read Excption Code %x", 0xC0000008u), "Info: Read Excption Code c0000008"},
      {FormatText("%lld bytes", 5000000000LL), "5000000000 bytes"},
      {FormatText("%u%%", 42u), "42%"},
      {FormatText("%5.1f|%-4s|", 2.25, "ab"), "  2.2|ab  |"},
      {FormatText("%s", ""), ""},
      {FormatText("%c", 0), ""},  // the text ends at its first NUL
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want);
    EXPECT_EQ(c.got.size(), c.want.size());
  }
}

TEST(FormatTextTest, LongOutputIsNotCut) {
  const std::string wide = FormatText("%s|%4000d|", std::string(3000, 'x').c_str(), 1);
  // 3000 letters, a bar, a number padded to 4000 and a bar make 7002 characters. ASSERT stops here
  // on a short result, because size() - 2 below would wrap around on an empty string.
  ASSERT_EQ(wide.size(), 3000u + 1 + 4000 + 1);
  EXPECT_EQ(wide.substr(0, 3001), std::string(3000, 'x') + "|");
  EXPECT_EQ(wide.substr(wide.size() - 2), "1|");
}

// wchar_t has 32 bits on Linux, so char16_t arguments cannot simply be passed on to the C
// library's wide printf there.
TEST(FormatWideTextTest, StringConversionsTakeUtf16OnEverySystem) {
  struct Case {
    std::u16string got;
    std::u16string want;
  };
  const char16_t* path = u"C:\\d\u00fcmp\\win-\u4e2d.dmp";
  const std::string longMax = std::to_string(LONG_MAX);  // long is 32 bits on Windows
  const auto u16 = [](const std::string& s) { return std::u16string(s.begin(), s.end()); };
  // A negative * width means left alignment: -3 with x gives x and two spaces. A negative *
  // precision counts as none, so -1 leaves abc whole while 2 cuts it to ab.
  const Case cases[] = {
      {FormatWideText(u"%s", path), path},
      {FormatWideText(u"[%ls]", u"also wide"), u"[also wide]"},
      {FormatWideText(u"%s%s", u"", u"b"), u"b"},
      {FormatWideText(u"%6s|%-6s|%.2s", u"ab", u"cd", u"efgh"), u"    ab|cd    |ef"},
      {FormatWideText(u"%*s|", 4, u"x"), u"   x|"},
      {FormatWideText(u"%*s|%*d|", -3, u"x", -4, 7), u"x  |7   |"},
      {FormatWideText(u"%.*d|%.*s|%.*s", -1, 0, -1, u"abc", 2, u"abc"), u"0|abc|ab"},
      {FormatWideText(u"%.0d|%.3d", 0, 7), u"|007"},
      {FormatWideText(u"%d %d", INT32_MIN, 17), u"-2147483648 17"},
      {FormatWideText(u"%ld|%ld", -1L, LONG_MAX), u"-1|" + std::u16string(longMax.begin(), longMax.end())},
      {FormatWideText(u"%lld|%llu", -5000000000LL, 18446744073709551615ULL), u"-5000000000|18446744073709551615"},
      {FormatWideText(u"%08x-%04X", 0xbeefu, 0xabcu), u"0000beef-0ABC"},
      // size_t is 32 bits in a 32-bit program: its own largest value, not a 64-bit one.
      {FormatWideText(u"%zu", SIZE_MAX), u16(std::to_string(SIZE_MAX))},
      {FormatWideText(u"%c%c", u'\u00df', u'!'), u"\u00df!"},
      {FormatWideText(u"100%%"), u"100%"},
      {FormatWideText(u"%.3f", 1.0 / 3), u"0.333"},
      {FormatWideText(u"%s", static_cast<const char16_t*>(nullptr)), u"(null)"},
      {FormatWideText(u"%q stays"), u"%q stays"},
      {FormatWideText(u"ends in %"), u"ends in %"},
      {FormatWideText(u""), u""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

// The first width does not fit in 32 bits, and INT32_MIN has no positive 32-bit counterpart to pad
// with after it selects left alignment. Both end at 1048576 units, digit included.
TEST(FormatWideTextTest, AbsurdWidthsAreHeldAtALimitInsteadOfOverflowing) {
  const std::u16string padded = FormatWideText(u"%99999999999999d", 1);
  EXPECT_EQ(padded.size(), size_t{1} << 20);
  EXPECT_EQ(padded.back(), u'1');
  EXPECT_EQ(FormatWideText(u"%*d", INT32_MIN, 1).size(), size_t{1} << 20);
}

TEST(FormatWideTextTest, LongStringArgumentIsCopiedWhole) {
  // 70000 units exceed what a 16-bit length could count (65535).
  const std::u16string big(70000, u'\u0416');
  const std::u16string got = FormatWideText(u"<%s>", big.c_str());
  ASSERT_EQ(got.size(), big.size() + 2);
  EXPECT_EQ(got.substr(1, big.size()), big);
}

}  // namespace
}  // namespace crash
