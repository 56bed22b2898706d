#include "report_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/utf.h"

extern char** environ;

namespace crash::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/report-test-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code error;
  std::filesystem::remove_all(path_, error);
}

std::u16string W(const std::string& utf8) { return Utf8ToUtf16(utf8); }
std::string N(const std::u16string& wide) { return Utf16ToUtf8(wide); }

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::optional<std::string> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string Pattern(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

uint32_t Crc32(const std::string& bytes) {
  return static_cast<uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void PointExecutableAt(ScriptedOs& os, const std::string& executablePath) {
  const std::u16string name = W(executablePath);
  os.onGetModuleFileNameW = [name](Handle, WCHAR* buffer, DWORD size) -> DWORD {
    if (!buffer || size == 0) return 0;
    const size_t n = std::min<size_t>(name.size(), size - 1);
    name.copy(buffer, n);
    buffer[n] = 0;
    return name.size() >= size ? size : static_cast<DWORD>(n);
  };
}

EnvOverride::EnvOverride(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

EnvOverride::~EnvOverride() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ZipListing InspectZip(const std::string& archive) {
  ZipListing listing;
  int status = 0;
  listing.output = RunCommand(std::string("python3 ") + INSPECT_ZIP_SCRIPT + " '" + archive + "' 2>&1", &status);
  listing.readable = status == 0;
  std::istringstream lines(listing.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string hexName, date, time;
    ZipEntry entry;
    if (!(fields >> hexName >> entry.method >> date >> time >> entry.size)) continue;
    std::string crc;
    fields >> crc >> entry.internalAttr >> entry.externalAttr >> entry.flags;
    entry.crc = static_cast<uint32_t>(std::stoul(crc, nullptr, 16));
    entry.dosDate = static_cast<unsigned>(std::stoul(date, nullptr, 16));
    entry.dosTime = static_cast<unsigned>(std::stoul(time, nullptr, 16));
    if (hexName != "-") {
      for (size_t i = 0; i + 1 < hexName.size(); i += 2) {
        entry.name += static_cast<char>(std::stoi(hexName.substr(i, 2), nullptr, 16));
      }
    }
    listing.entries.push_back(entry);
  }
  return listing;
}

Receiver::Receiver(const std::string& storeDir, std::vector<std::string> extraArgs) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> args = {REPORT_RECEIVER_PATH, "--dir", storeDir, "--port", "0"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  output_ = fds[0];
  if (spawned != 0) throw std::runtime_error("cannot start the receiver");
  pid_ = pid;
  // The first line is the port. Generous: the machine may be busy.
  std::string line;
  while (line.find('\n') == std::string::npos) {
    pollfd p{output_, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    char c[64];
    const ssize_t n = ::read(output_, c, sizeof c);
    if (n <= 0) break;
    line.append(c, static_cast<size_t>(n));
  }
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) throw std::runtime_error("the receiver did not report its port: " + line);
}

Receiver::~Receiver() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (output_ >= 0) ::close(output_);
}

std::string Receiver::Url(const char* scheme) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/crash/report";
}

}  // namespace crash::testing
