// What the minidump writer's tests share: temporary files, LLDB, process
// handles, and writing a dump through the registered entry.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/linux/handles.h"
#include "platform/linux/minidump/minidump_entry.h"
#include "platform/linux/minidump/proc_maps.h"
#include "platform/linux/minidump/thread_stopper.h"
#include "platform/linux/process_objects.h"
#include "tests/minidump/helper_process.h"
#include "tests/support/run_command.h"

namespace crash::minidump_test {

namespace fs = std::filesystem;

// A handle that is no process handle.
inline Handle const kNotAProcess = reinterpret_cast<Handle>(uintptr_t{0x1234});

// A process handle as the server holds one: the id and the process's pidfd.
class ProcessHandle {
 public:
  explicit ProcessHandle(pid_t pid) : ProcessHandle(pid, linux_impl::Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)))) {}
  ProcessHandle(pid_t pid, linux_impl::Fd pidfd)
      : handle_(linux_impl::InsertHandle(std::make_shared<linux_impl::ProcessObject>(pid, std::move(pidfd)))) {}
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle() { linux_impl::RemoveHandle(handle_); }
  Handle get() const { return handle_; }

 private:
  Handle handle_;
};

inline std::string TempDir() {
  static const std::string dir = [] {
    std::string d = (fs::temp_directory_path() / ("minidump-test-" + std::to_string(::getpid()))).string();
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// The command's standard output and error.
inline std::string RunCommand(const std::string& command) {
  return testing::RunCommand(command + " 2>&1");
}

// LLDB hangs on some dumps (see the exception code handling); never without a time-out.
inline std::string RunLldb(const std::string& dump, const std::vector<std::string>& commands) {
  std::string command = "timeout 120 lldb --no-lldbinit --batch -c '" + dump + "'";
  for (const auto& c : commands) command += " -o '" + c + "'";
  return RunCommand(command);
}

inline std::string BuildIdOf(const std::string& path) {
  std::string out = RunCommand("readelf -n '" + path + "'");
  std::smatch m;
  if (std::regex_search(out, m, std::regex("Build ID: ([0-9a-f]+)"))) return m[1];
  return {};
}

inline std::vector<pid_t> Tasks(pid_t pid) { return minidump::ListTasks(pid); }

// Whether every task of the process runs free again: not traced, not stopped.
inline bool AllTasksReleased(pid_t pid) {
  for (pid_t tid : Tasks(pid)) {
    auto status = minidump::ReadWholeFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
    if (!status) continue;
    if (status->find("TracerPid:\t0\n") == std::string::npos) return false;
    if (status->find("State:\tt") != std::string::npos || status->find("State:\tT") != std::string::npos) return false;
  }
  return true;
}

struct DumpResult {
  BOOL ok = FALSE;
  DWORD error = 0;
};

// Writes a dump through the registered entry, as the server's logic calls it.
// Without a handle, one is opened for the process.
inline DumpResult WriteDumpFile(const std::string& path, DWORD pid, DWORD dumpType, const MINIDUMP_EXCEPTION_INFORMATION* ex,
                         const std::vector<MINIDUMP_USER_STREAM>& streams, std::optional<Handle> given = std::nullopt) {
  ProcessHandle own(static_cast<pid_t>(pid));
  const Handle process = given ? *given : own.get();
  linux_impl::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  Handle file = linux_impl::InsertHandle(std::make_shared<linux_impl::FileObject>(std::move(fd)));
  MINIDUMP_USER_STREAM_INFORMATION info{static_cast<ULONG>(streams.size()), streams.data()};
  linux_impl::SetLastError(0);
  DumpResult result;
  result.ok = linux_impl::LinuxMiniDumpWriteDump(process, pid, file, dumpType, ex, &info, nullptr);
  result.error = linux_impl::LastError();
  linux_impl::RemoveHandle(file);
  return result;
}

inline MINIDUMP_EXCEPTION_INFORMATION ExceptionFor(const HelperProcess& helper) {
  return {static_cast<DWORD>(helper.tid()), reinterpret_cast<const void*>(uintptr_t{helper.pointers()}), TRUE};
}

}  // namespace crash::minidump_test
