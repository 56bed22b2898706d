/*
 * Chooses, creates and checks the directory for a user's named objects, and turns object names
 * into file names for it. PrepareUserDirectory examines the directory even when it has just
 * created it, so new and existing ones pass the same test. PipeFileName strips the pipe prefix and
 * leaves the judgement of the remaining name to ObjectFileName.
 */
#include "platform/linux/names/user_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace crash::names {
namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
constexpr std::string_view kPipeFolder = "crashdump\\";

// A real directory of ours with mode 0700: nobody else can enter or write it.
bool IsPrivateDirectory(const struct stat& info) {
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 0777) == 0700;
}

// The mask leaves at most four octal digits, which fit the buffer with their terminator; 040755
// prints as "0755".
std::string Octal(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

}  // namespace

std::string PrepareUserDirectory(std::string* error) {
  std::string directory;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat info {};
  if (runtime && runtime[0] == '/' && ::lstat(runtime, &info) == 0 && IsPrivateDirectory(info)) {
    directory = std::string(runtime) + "/crashdump";
  } else {
    directory = "/tmp/crashdump-" + std::to_string(::geteuid());
  }
  if (::mkdir(directory.c_str(), 0700) == 0) {
    // The umask may have taken rights we need; the directory is new and ours.
    ::chmod(directory.c_str(), 0700);
  } else if (errno != EEXIST) {
    if (error) *error = "cannot create " + directory + ": " + std::strerror(errno);
    return {};
  }
  // lstat does not follow a symbolic link, so a link under this name is seen as a link and
  // refused, whatever it points to.
  if (::lstat(directory.c_str(), &info) != 0) {
    if (error) *error = "cannot examine " + directory + ": " + std::strerror(errno);
    return {};
  }
  if (!IsPrivateDirectory(info)) {
    if (error) {
      *error = directory + " is refused: it must be a directory owned by uid " + std::to_string(::geteuid()) +
               " with mode 0700, and it is " +
               (S_ISLNK(info.st_mode)  ? std::string("a symbolic link")
                : !S_ISDIR(info.st_mode) ? std::string("not a directory")
                                         : "owned by uid " + std::to_string(info.st_uid) + " with mode " +
                                               Octal(info.st_mode));
    }
    return {};
  }
  return directory;
}

std::string ObjectFileName(std::string_view name) {
  // The explicit length 3 keeps the NUL in the set; a view made from the bare literal would end
  // before it.
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != name.npos) {
    return {};
  }
  return std::string(name);
}

std::string PipeFileName(std::string_view pipeName) {
  if (pipeName.substr(0, kPipePrefix.size()) != kPipePrefix) return {};
  pipeName.remove_prefix(kPipePrefix.size());
  // The folder part is optional: "\\.\pipe\crashdump\x" and "\\.\pipe\x" both give "x".
  if (pipeName.substr(0, kPipeFolder.size()) == kPipeFolder) pipeName.remove_prefix(kPipeFolder.size());
  return ObjectFileName(pipeName);
}

}  // namespace crash::names
