// The system ANSI code page of a fuzz run: a locale picked by the input, set
// through LANG as a user would set it. Most of these locales are not installed;
// their names still say the code set, which is what the conversions use.
#pragma once

#include <iconv.h>

#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

namespace crash::fuzz {

inline constexpr const char* kLocales[] = {
    nullptr,  // the "C" locale
    "C.UTF-8",         "en_US.ISO-8859-1",  "ru_RU.KOI8-R", "zh_CN.GBK",         "zh_CN.GB18030",
    "ja_JP.SHIFT_JIS", "ja_JP.ISO-2022-JP", "en_US.CP1252", "xx_XX.NO-SUCH-SET", "ko_KR.EUC-KR",
    "en_US.UTF-16",
};

// Keeps every code set's conversion modules loaded for the whole run: the C
// library unloads them when their last descriptor closes, and loading them
// again for every conversion would take most of the fuzzer's time.
inline void KeepCodeSetsLoaded() {
  static auto* held = new std::vector<iconv_t>;
  for (const char* set : {"ANSI_X3.4-1968", "ISO-8859-1", "KOI8-R", "GBK", "GB18030", "SHIFT_JIS", "ISO-2022-JP",
                          "CP1252", "EUC-KR", "UTF-16"}) {
    for (auto [to, from] : {std::pair{set, "UTF-32LE"}, std::pair{"UTF-16LE", set}}) {
      const iconv_t cd = ::iconv_open(to, from);
      if (cd != reinterpret_cast<iconv_t>(-1)) held->push_back(cd);
    }
  }
}

inline void UseLocale(uint8_t choice) {
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_CTYPE");
  const char* locale = kLocales[choice % (sizeof kLocales / sizeof kLocales[0])];
  if (locale) {
    ::setenv("LANG", locale, 1);
  } else {
    ::unsetenv("LANG");
  }
}

}  // namespace crash::fuzz
