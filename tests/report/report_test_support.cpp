/*
 * Gives the report tests real temporary folders, exact file bytes, a scripted executable path and,
 * off Windows, two child programs: a zip inspector whose text output becomes entries, and a
 * receiver that tells its port through a pipe. Setup that cannot be done throws
 * std::runtime_error, while look-ups and clean-up take an error code or give an empty result. The
 * objects that change something outside themselves (a folder, an environment variable, a process)
 * undo it in their destructors, so a test must keep them alive as long as it needs the effect.
 */
#include "report_test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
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

#ifndef _WIN32
extern char** environ;
#endif

namespace crash::testing {

TempDir::TempDir() {
  // A new folder of its own: create_directory fails on one that exists.
  std::random_device seed;
  std::mt19937_64 random(seed());
  // A name already taken makes create_directory return false, and the next random number is tried.
  // The error itself is dropped, so a folder that cannot be written to also ends in the throw
  // below, after 100 tries.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto candidate = std::filesystem::temp_directory_path() / ("report-test-" + std::to_string(random()));
    std::error_code error;
    if (std::filesystem::create_directory(candidate, error)) {
      path_ = candidate.string();
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
  std::error_code error;
  // The error_code form keeps the destructor from throwing; whatever cannot be removed is left
  // behind silently.
  std::filesystem::remove_all(path_, error);
}

std::string TempDir::operator/(const std::string& name) const {
  std::string path = path_ + "/" + name;
#ifdef _WIN32
  std::replace(path.begin(), path.end(), '/', '\\');
#endif
  return path;
}

std::u16string W(const std::string& utf8) { return Utf8ToUtf16(utf8); }
std::string N(const std::u16string& wide) { return Utf16ToUtf8(wide); }

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open also leaves the stream in a failed state, so this one check covers the open and
  // the write.
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::optional<std::string> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // An empty file inserts nothing and sets the fail bit on text only; str() still gives "", so an
  // empty file stays distinct from a missing one, which is nullopt.
  text << in.rdbuf();
  return text.str();
}

std::optional<std::string> ReadText(const std::string& path) {
  std::optional<std::string> text = ReadBytes(path);
#ifdef _WIN32
  if (!text) return text;
  std::string lines;
  for (size_t i = 0; i < text->size(); ++i) {
    // One bare "\n" returns the whole text unconverted: "a\r\nb\r\n" becomes "a\nb\n", but
    // "a\r\nb\n" comes back with its "\r" still in it.
    if ((*text)[i] == '\n' && (i == 0 || (*text)[i - 1] != '\r')) return text;
    if ((*text)[i] == '\r' && i + 1 < text->size() && (*text)[i + 1] == '\n') continue;
    lines += (*text)[i];
  }
  return lines;
#else
  return text;
#endif
}

bool Exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

std::string Pattern(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  // The standard fixes the sequence of mt19937, so the same seed and size give the same bytes on
  // each platform.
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
  // With the error code, a missing folder yields an empty list instead of an exception; tests
  // count on this for a migration folder that was not created.
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void PointExecutableAt(ScriptedOs& os, const std::string& executablePath) {
  const std::u16string name = W(executablePath);
  // The name is captured by value because the hook outlives this call. It follows the Windows
  // contract for a short buffer: a 10-character name with size 10 is cut to 9 plus the terminator
  // and returns 10, the size itself, which tells the caller to retry with more room.
  os.onGetModuleFileNameW = [name](Handle, WCHAR* buffer, DWORD size) -> DWORD {
    if (!buffer || size == 0) return 0;
    const size_t n = std::min<size_t>(name.size(), size - 1);
    name.copy(buffer, n);
    buffer[n] = 0;
    return name.size() >= size ? size : static_cast<DWORD>(n);
  };
}

namespace {

// Sets the variable, or removes it when there is no value.
void SetVariable(const char* name, const char* value) {
#ifdef _WIN32
  ::_putenv_s(name, value ? value : "");  // an empty value removes it
#else
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
#endif
}

}  // namespace

EnvOverride::EnvOverride(const char* name, const char* value) : name_(name) {
  // The old value is copied before the change, since setting the variable may invalidate the
  // pointer from getenv.
  if (const char* old = std::getenv(name)) old_ = old;
  SetVariable(name, value);
}

EnvOverride::~EnvOverride() { SetVariable(name_.c_str(), old_ ? old_->c_str() : nullptr); }

#ifndef _WIN32

ZipListing InspectZip(const std::string& archive) {
  ZipListing listing;
  int status = 0;
  // Error text is merged into the output, so a failed listing can show its reason in the test's
  // message. The path sits in single quotes and must not contain one.
  listing.output = RunCommand(std::string("python3 ") + INSPECT_ZIP_SCRIPT + " '" + archive + "' 2>&1", &status);
  listing.readable = status == 0;
  std::istringstream lines(listing.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string hexName, date, time;
    ZipEntry entry;
    // Lines without these five leading fields, such as a Python traceback, are skipped.
    if (!(fields >> hexName >> entry.method >> date >> time >> entry.size)) continue;
    std::string crc;
    fields >> crc >> entry.internalAttr >> entry.externalAttr >> entry.flags;
    entry.crc = static_cast<uint32_t>(std::stoul(crc, nullptr, 16));
    entry.dosDate = static_cast<unsigned>(std::stoul(date, nullptr, 16));
    entry.dosTime = static_cast<unsigned>(std::stoul(time, nullptr, 16));
    // "-" stands for an empty name, which a blank-separated field could not show. Hex keeps blanks
    // and raw bytes intact: "612e62" becomes "a.b".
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
  // Close-on-exec keeps both pipe ends out of other children; the copy made by dup2 as the child's
  // stdout does not inherit the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> args = {REPORT_RECEIVER_PATH, "--dir", storeDir, "--port", "0"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of args, so args must not change until the spawn is done.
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
  // The 30 seconds apply to each wait, not to the whole loop. A timeout, an error or the child's
  // exit leaves the loop early, and a line without a number then gives port 0 and the throw below.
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
  // The check matters because kill with -1 would signal every process the user may signal. Waiting
  // reaps the child before the test goes on.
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
#endif  // the Linux programs

}  // namespace crash::testing
