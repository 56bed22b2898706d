/*
 * Formats text in two passes of the narrow printf: the first only measures, the second fills a
 * buffer of that size. The UTF-16 side walks its format itself, because narrow printf cannot read
 * char16_t text. It rebuilds each numeric or pointer conversion as a narrow spec, and pads strings
 * and characters by hand. Arguments come off the va_list strictly in format order, so the type
 * read for a conversion must match what the caller passed.
 */
#include "common/format_text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

namespace crash {

std::string FormatTextV(const char* format, va_list args) {
  va_list measure;
  // The measuring pass uses up the list it is given, so it runs on a copy and leaves `args` whole
  // for the second pass.
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length <= 0) return {};
  std::vector<char> buffer(static_cast<size_t>(length) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), format, args);
  return std::string(buffer.data());  // up to the first NUL
}

std::string FormatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatTextV(format, args);
  va_end(args);
  return text;
}

namespace {

bool IsFlag(char16_t c) { return c == u'-' || c == u'+' || c == u' ' || c == u'#' || c == u'0'; }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

size_t Length16(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// A `width` of -1 means none was given and adds nothing. A piece of 2 units in a width of 5 gets 3
// spaces; one longer than the width is kept whole.
void Pad(std::u16string& out, size_t have, int width, bool left, const std::u16string& piece) {
  const size_t pad = width > 0 && static_cast<size_t>(width) > have ? static_cast<size_t>(width) - have : 0;
  if (!left) out.append(pad, u' ');
  out += piece;
  if (left) out.append(pad, u' ');
}

// Formats one numeric or pointer conversion through the narrow printf.
template <typename T>
void AppendNarrow(std::u16string& out, const std::string& spec, T value) {
  const int n = std::snprintf(nullptr, 0, spec.c_str(), value);
  if (n <= 0) return;
  std::vector<char> buffer(static_cast<size_t>(n) + 1);
  std::snprintf(buffer.data(), buffer.size(), spec.c_str(), value);
  // Going through unsigned char keeps a byte of 0x80 or above from being sign-extended into a unit
  // such as 0xFF80.
  for (int i = 0; i < n; ++i) out += static_cast<char16_t>(static_cast<unsigned char>(buffer[i]));
}

}  // namespace

std::u16string FormatWideTextV(const char16_t* format, va_list args) {
  std::u16string out;
  if (!format) return out;
  for (const char16_t* p = format; *p; ++p) {
    if (*p != u'%') {
      out += *p;
      continue;
    }
    const char16_t* start = p++;
    std::string spec = "%";
    bool left = false;
    while (*p && IsFlag(*p)) {
      if (*p == u'-') left = true;
      spec += static_cast<char>(*p++);
    }
    // Widths and precisions beyond any sensible text are held at a limit rather
    // than overflowing an int.
    constexpr int kLimit = 1 << 20;
    int width = -1;
    if (*p == u'*') {
      const int given = va_arg(args, int);
      if (given < 0) {
        // A negative width from the arguments means "-" with its magnitude.
        left = true;
        spec += '-';
      }
      // The range test comes before the negation, so the lowest int, which has no positive
      // counterpart, becomes kLimit instead of overflowing.
      width = given < 0 ? (given < -kLimit ? kLimit : -given) : (given > kLimit ? kLimit : given);
      ++p;
    } else {
      while (*p && IsDigit(*p)) {
        // For "%12d" the width goes from -1 to 1, then to 1 * 10 + 2 = 12. Capping at every digit
        // keeps the next multiplication by ten inside an int.
        width = std::min((width < 0 ? 0 : width * 10) + (*p - u'0'), kLimit);
        ++p;
      }
    }
    if (width >= 0) spec += std::to_string(width);
    int precision = -1;
    if (*p == u'.') {
      ++p;
      precision = 0;
      if (*p == u'*') {
        precision = va_arg(args, int);  // a negative one counts as none
        ++p;
      } else {
        while (*p && IsDigit(*p)) {
          precision = std::min(precision * 10 + (*p - u'0'), kLimit);
          ++p;
        }
      }
      if (precision > kLimit) precision = kLimit;
      if (precision >= 0) spec += "." + std::to_string(precision);
    }
    std::string length;
    while (*p == u'h' || *p == u'l' || *p == u'z' || *p == u'j' || *p == u't' || *p == u'L') {
      length += static_cast<char>(*p++);
    }
    const char16_t conversion = *p;
    switch (conversion) {
      case u'%':
        out += u'%';
        break;
      case u's': {
        const char16_t* s = va_arg(args, const char16_t*);
        std::u16string piece = s ? std::u16string(s, Length16(s)) : std::u16string(u"(null)");
        // Precision counts UTF-16 units and cuts before padding: "%5.2s" of "abc" gives three
        // spaces and "ab".
        if (precision >= 0 && piece.size() > static_cast<size_t>(precision)) piece.resize(precision);
        Pad(out, piece.size(), width, left, piece);
        break;
      }
      case u'c': {
        const auto c = static_cast<char16_t>(va_arg(args, int));
        Pad(out, 1, width, left, std::u16string(1, c));
        break;
      }
      case u'd':
      case u'i':
      case u'u':
      case u'x':
      case u'X':
      case u'o': {
        spec += length;
        spec += static_cast<char>(conversion);
        // The type read must have the size the length prefix promises. "h" and "hh" land in the
        // last branch, since variadic calls promote such values to int.
        if (length == "ll" || length == "j") {
          AppendNarrow(out, spec, va_arg(args, long long));
        } else if (length == "l") {
          AppendNarrow(out, spec, va_arg(args, long));
        } else if (length == "z" || length == "t") {
          AppendNarrow(out, spec, va_arg(args, size_t));
        } else {
          AppendNarrow(out, spec, va_arg(args, int));
        }
        break;
      }
      case u'p':
        spec += 'p';
        AppendNarrow(out, spec, va_arg(args, void*));
        break;
      case u'f':
      case u'F':
      case u'e':
      case u'E':
      case u'g':
      case u'G':
      case u'a':
      case u'A':
        spec += static_cast<char>(conversion);
        AppendNarrow(out, spec, va_arg(args, double));
        break;
      // A format that ends inside a conversion also comes here, with `conversion` 0: the
      // unfinished text is copied up to the NUL, and the return keeps the loop from stepping past
      // it.
      default:
        // An unknown conversion is copied as it stands.
        out.append(start, conversion ? p + 1 : p);
        if (!conversion) return out;
        break;
    }
    if (!conversion) break;
  }
  return out;
}

std::u16string FormatWideText(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::u16string text = FormatWideTextV(format, args);
  va_end(args);
  return text;
}

}  // namespace crash
