// The system ANSI code page of a fuzz run: a locale picked by the input, set
// through LANG as a user would set it. Most of these locales are not installed;
// their names still say the code set, which is what the conversions use.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace crash::fuzz {

inline void UseLocale(uint8_t choice) {
  static const char* const kLocales[] = {
      nullptr,  // the "C" locale
      "C.UTF-8",          "en_US.ISO-8859-1", "ru_RU.KOI8-R",      "zh_CN.GBK", "zh_CN.GB18030",
      "ja_JP.SHIFT_JIS",  "ja_JP.ISO-2022-JP", "en_US.CP1252",     "xx_XX.NO-SUCH-SET", "ko_KR.EUC-KR",
      "en_US.UTF-16",
  };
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
