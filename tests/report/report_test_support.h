// Scaffolding shared by the report tests: temporary directories, files, the
// independent zip reader, and the report receiver run as a child process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/os.h"
#include "platform/testing/scripted_os.h"
#ifndef _WIN32
#include "tests/support/run_command.h"  // RunCommand, for the report tests
#endif

namespace crash::testing {

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // With the system's separator throughout ("a/b" gives "a\\b" on Windows,
  // whose shell calls take no forward slashes).
  std::string operator/(const std::string& name) const;

 private:
  std::string path_;
};

std::u16string W(const std::string& utf8);
std::string N(const std::u16string& wide);

void WriteBytes(const std::string& path, const std::string& bytes);
std::optional<std::string> ReadBytes(const std::string& path);
// A file the C runtime wrote in text mode, with "\n" line ends: on Windows it
// writes each as "\r\n" (a line end without "\r" is left for the test to see).
std::optional<std::string> ReadText(const std::string& path);
bool Exists(const std::string& path);
std::string Pattern(size_t size, unsigned seed = 1);  // deterministic, poorly compressible bytes
uint32_t Crc32(const std::string& bytes);
std::vector<std::string> ListDir(const std::string& dir);  // sorted names

// Makes GetModuleFileNameW report `executablePath`, so that the archive lands
// in that file's directory instead of beside the test binary.
void PointExecutableAt(ScriptedOs& os, const std::string& executablePath);

// Sets an environment variable for the life of the object.
// The report's ANSI code page follows LC_ALL on Linux; on Windows it is the
// system's, so the tests that change it are Linux's.
constexpr bool kLocaleSetsAnsiCodePage =
#ifdef _WIN32
    false;
#else
    true;
#endif

class EnvOverride {
 public:
  EnvOverride(const char* name, const char* value);
  ~EnvOverride();
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct ZipEntry {
  std::string name;  // raw bytes as stored
  int method = 0;
  unsigned dosDate = 0;
  unsigned dosTime = 0;
  uint64_t size = 0;
  uint32_t crc = 0;
  unsigned internalAttr = 0;
  unsigned externalAttr = 0;
  unsigned flags = 0;
};

struct ZipListing {
  bool readable = false;
  std::string output;
  std::vector<ZipEntry> entries;
};

// The zip reader and the receiver are Linux programs run as child processes:
// the tests that use them are Linux's.
// Reads the archive with Python's zipfile, which checks every entry's CRC.
ZipListing InspectZip(const std::string& archive);

// The report receiver, started on a free loopback port.
class Receiver {
 public:
  explicit Receiver(const std::string& storeDir, std::vector<std::string> extraArgs = {});
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  int port() const { return port_; }
  std::string Url(const char* scheme = "http") const;

 private:
  int pid_ = -1;
  int port_ = 0;
  int output_ = -1;
};

}  // namespace crash::testing
