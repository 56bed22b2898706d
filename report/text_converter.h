// Conversions between UTF-16, the system ANSI code page and UTF-8 whose results
// stay owned by the converter until it is cleared or destroyed.
#pragma once

#include <memory>
#include <vector>

#include "platform/os.h"

namespace crash {

class TextConverter {
 public:
  explicit TextConverter(Os& os) : os_(os) {}
  ~TextConverter() { Clear(); }
  TextConverter(const TextConverter&) = delete;
  TextConverter& operator=(const TextConverter&) = delete;

  // Each takes NUL-terminated text and returns NUL-terminated text, or null when
  // the input is null or cannot be converted (then nothing is kept).
  const char* ToAnsi(const WCHAR* text) { return ToNarrow(CP_ACP, text); }
  const char* ToUtf8(const WCHAR* text) { return ToNarrow(CP_UTF8, text); }
  const WCHAR* FromUtf8(const char* text);

  // Frees every buffer handed out so far.
  void Clear();

 private:
  const char* ToNarrow(UINT codePage, const WCHAR* text);

  Os& os_;
  std::vector<std::unique_ptr<char[]>> narrow_;
  std::vector<std::unique_ptr<WCHAR[]>> wide_;
};

}  // namespace crash
