// printf-style formatting into strings of exactly the needed length.
#pragma once

#include <cstdarg>
#include <string>

#include "common/attributes.h"

namespace crash {

// Narrow printf formatting. An output of no characters (or a formatting error)
// gives an empty string; the text ends at its first NUL.
std::string FormatText(const char* format, ...) CRASH_PRINTF_FORMAT(1, 2);
std::string FormatTextV(const char* format, va_list args);

// The same for a UTF-16 format. "%s" takes a UTF-16 string (const char16_t*) on
// every system, "%c" a UTF-16 unit; the other conversions are those of printf
// ("%d" a 32-bit int, "%ld" a long, "%lld" a long long, "%x", "%u", ...).
std::u16string FormatWideText(const char16_t* format, ...);
std::u16string FormatWideTextV(const char16_t* format, va_list args);

}  // namespace crash
