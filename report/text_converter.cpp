/*
 * Each conversion asks the system for the size, allocates, converts and only then stores the
 * buffer, so a failure on the way frees it. A returned pointer stays good while more texts are
 * converted, because growth of the vectors moves the owning pointers and not the characters.
 */
#include "report/text_converter.h"

#include <new>

namespace crash {

const char* TextConverter::ToNarrow(UINT codePage, const WCHAR* text) {
  if (!text) return nullptr;
  // The length -1 makes the size count the NUL: "abc" gives 4, so size - 1 below is the NUL's
  // place.
  const int size = os_.WideCharToMultiByte(codePage, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return nullptr;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<size_t>(size)]);
  if (!buffer) return nullptr;
  if (os_.WideCharToMultiByte(codePage, 0, text, -1, buffer.get(), size, nullptr, nullptr) <= 0) return nullptr;
  buffer[static_cast<size_t>(size) - 1] = '\0';  // the input's NUL, should the text have changed meanwhile
  narrow_.push_back(std::move(buffer));
  return narrow_.back().get();
}

const WCHAR* TextConverter::FromUtf8(const char* text) {
  if (!text) return nullptr;
  const int size = os_.MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (size <= 0) return nullptr;
  std::unique_ptr<WCHAR[]> buffer(new (std::nothrow) WCHAR[static_cast<size_t>(size)]);
  if (!buffer) return nullptr;
  if (os_.MultiByteToWideChar(CP_UTF8, 0, text, -1, buffer.get(), size) <= 0) return nullptr;
  buffer[static_cast<size_t>(size) - 1] = u'\0';
  wide_.push_back(std::move(buffer));
  return wide_.back().get();
}

// Pointers returned earlier must not be used after this.
void TextConverter::Clear() {
  narrow_.clear();
  wide_.clear();
}

}  // namespace crash
