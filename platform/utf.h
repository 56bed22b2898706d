// UTF-8 <-> UTF-16 conversion for paths and names handed to the system.
#pragma once

#include <string>
#include <string_view>

namespace crash {

// Invalid input (a lone surrogate, a bad byte sequence) becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace crash
