// One bug in two builds of one application: this file is built twice, the
// second time with an extra function ahead of the others, so every function
// lies at another offset. It crashes through parse_record (a null write in a
// template function, whose name holds markup for the page's escaping) or gives
// up in give_up with abort().
//
//   two_builds_app SERVER URL segv|abort
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/crash_client.h"

// Kept out of line and uncloned, so each function is a frame of its own name.
#if defined(__clang__)
#define OUT_OF_LINE __attribute__((noinline))
#else
#define OUT_OF_LINE __attribute__((noipa))
#endif

#ifdef TWO_BUILDS_PADDING
// Only here to move the functions after it.
OUT_OF_LINE unsigned padding_checksum(const char* text) {
  unsigned sum = 0;
  for (size_t i = 0; text[i]; ++i) sum = sum * 31 + static_cast<unsigned char>(text[i]) + (sum >> 7) * 3;
  for (unsigned i = 0; i < sum % 17; ++i) sum ^= sum << (i % 5);
  return sum;
}
#endif

template <typename T>
struct Record {
  T* field;
};

template <typename T>
OUT_OF_LINE int store_field(Record<T>* record, T value) {
  *record->field = value;
  return static_cast<int>(value) + 1;
}

OUT_OF_LINE void give_up(const char* why) {
  std::fprintf(stderr, "two_builds_app: %s\n", why);
  std::abort();
}

OUT_OF_LINE int parse_record(const char* mode) {
  if (std::strcmp(mode, "abort") == 0) give_up("asked to abort");
  Record<int> record{nullptr};
  return store_field(&record, 42) + 1;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: two_builds_app SERVER URL segv|abort\n");
    return 2;
  }
  crash::client::Options options;
  options.serverPath = argv[1];
  std::string error;
  if (!crash::client::Start(options, &error)) {
    std::fprintf(stderr, "two_builds_app: %s\n", error.c_str());
    return 1;
  }
  crash::client::SetCustomInfo(u"version", u"1");  // switches the custom items on
  crash::client::SetCustomItem("url", argv[2]);
#ifdef TWO_BUILDS_PADDING
  std::printf("%u\n", padding_checksum(argv[3]));
#endif
  // Not a tail call: main stays on the stack below parse_record.
  const int result = parse_record(argv[3]);
  std::printf("%d\n", result);
  return 0;
}
