// The code-page conversions of fuzzed text: UTF-16 to and from UTF-8 and the
// system ANSI code page (of a locale the input picks), through the platform's
// conversions, the report's converter and the plain UTF helpers. The input is
// one byte for the locale, one of options, then the text: as UTF-16 its bytes
// are read in little-endian pairs.
//
// Checked beyond memory safety: a size query gives the size the conversion
// then fills, a buffer one short is refused, and UTF-16 without lone
// surrogates comes back unchanged from UTF-8.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/fuzz_locale.h"
#include "platform/os.h"
#include "platform/utf.h"
#include "report/text_converter.h"

namespace {

using namespace crash;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "code_page_fuzzer: %s\n", what);
  std::abort();
}

bool HasLoneSurrogate(const std::u16string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

// One conversion both ways of asking: the size first, then into a buffer of
// exactly that size (so that a write past it is caught), then one unit short.
template <typename Out, typename Convert>
void ConvertChecked(Os& os, Convert convert) {
  const int size = convert(static_cast<Out*>(nullptr), 0);
  if (size <= 0) return;
  std::unique_ptr<Out[]> buffer(new Out[static_cast<size_t>(size)]);
  if (convert(buffer.get(), size) != size) Fail("a conversion that does not fill the size it announced");
  if (size > 1) {
    std::unique_ptr<Out[]> small(new Out[static_cast<size_t>(size) - 1]);
    if (convert(small.get(), size - 1) != 0 || os.GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      Fail("a buffer one short that was not refused");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  crash::fuzz::KeepCodeSetsLoaded();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return -1;
  fuzz::UseLocale(data[0]);
  const uint8_t options = data[1];
  const std::string narrow(reinterpret_cast<const char*>(data + 2), size - 2);
  std::u16string wide;
  for (size_t i = 0; i + 1 < narrow.size(); i += 2) {
    wide += static_cast<char16_t>(static_cast<uint8_t>(narrow[i]) | static_cast<uint8_t>(narrow[i + 1]) << 8);
  }

  Os& os = SystemOs();
  const bool counted = options & 1;  // an explicit length, else up to the NUL
  const char defaultChar[] = {static_cast<char>(options >> 4), 0};
  for (UINT codePage : {CP_ACP, CP_THREAD_ACP, CP_UTF8}) {
    const bool ansi = codePage != CP_UTF8;
    const char* fallback = ansi && (options & 2) ? defaultChar : nullptr;
    BOOL usedDefault = FALSE;
    BOOL* used = ansi && (options & 4) ? &usedDefault : nullptr;
    if (!wide.empty() || !counted) {
      ConvertChecked<char>(os, [&](char* out, int outSize) {
        return os.WideCharToMultiByte(codePage, 0, wide.c_str(), counted ? static_cast<int>(wide.size()) : -1, out,
                                      outSize, fallback, used);
      });
    }
    if (!narrow.empty() || !counted) {
      ConvertChecked<WCHAR>(os, [&](WCHAR* out, int outSize) {
        return os.MultiByteToWideChar(codePage, 0, narrow.c_str(), counted ? static_cast<int>(narrow.size()) : -1,
                                      out, outSize);
      });
    }
  }

  TextConverter converter(os);
  converter.ToAnsi(wide.c_str());
  converter.ToUtf8(wide.c_str());
  converter.FromUtf8(narrow.c_str());

  if (!HasLoneSurrogate(wide) && Utf8ToUtf16(Utf16ToUtf8(wide)) != wide) {
    Fail("UTF-16 that does not come back unchanged from UTF-8");
  }
  const std::string cleaned = Utf16ToUtf8(Utf8ToUtf16(narrow));
  if (Utf16ToUtf8(Utf8ToUtf16(cleaned)) != cleaned) Fail("UTF-8 that changes on its second round trip");
  return 0;
}
