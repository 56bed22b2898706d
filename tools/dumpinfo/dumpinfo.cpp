// dumpinfo FILE [--json]: what a minidump holds, for people and for scripts.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/dumpinfo/minidump_reader.h"

int main(int argc, char** argv) {
  bool json = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (!path) {
      path = argv[i];
    } else {
      path = nullptr;
      break;
    }
  }
  if (!path) {
    std::fprintf(stderr, "usage: dumpinfo [--json] FILE\n");
    return 2;
  }
  crash::dumpinfo::MinidumpReader dump;
  std::string error;
  if (!dump.Open(path, &error)) {
    std::fprintf(stderr, "dumpinfo: %s: %s\n", path, error.c_str());
    return 1;
  }
  std::string report = json ? crash::dumpinfo::DescribeJson(dump) : crash::dumpinfo::DescribeText(dump);
  std::fwrite(report.data(), 1, report.size(), stdout);
  return 0;
}
