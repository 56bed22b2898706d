// Where the systems differ in a plain fact that shared code asks about. The
// only place outside the system folders that looks at which system it is.
#pragma once

#include <string>

namespace crash {

#ifdef _WIN32
// Windows has no CA bundle file: TLS peers are verified against the system's
// certificate store.
inline constexpr bool kTlsTrustFromSystemStore = true;
#else
// The CA bundle file the TLS library was built with.
inline constexpr bool kTlsTrustFromSystemStore = false;
#endif

// The name a drive goes by in a report: on Windows the letter and colon of its
// root ("F:" for "F:\"); elsewhere the mount point itself.
inline std::u16string DriveNameFromRoot(const std::u16string& root) {
#ifdef _WIN32
  if (!root.empty() && root.back() == u'\\') return root.substr(0, root.size() - 1);
#endif
  return root;
}

}  // namespace crash
