// What the Os contract tests share: the Os under test (a test parameter), the
// peer process, a pipe client as this system's clients open one, unique names
// and a counter that pool callbacks bump. Nothing here includes a system
// header, so each test reads the same on Linux and on Windows.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "platform/os.h"
#include "platform/testing/contract_system.h"
#include "platform/utf.h"

namespace crash::os_contract {

constexpr DWORD kPatience = kPatienceMs;

// An implementation of Os to hold to the contract.
struct OsUnderTest {
  const char* name;
  Os& (*get)();
};

inline void PrintTo(const OsUnderTest& os, std::ostream* out) { *out << os.name; }

class OsContract : public ::testing::TestWithParam<OsUnderTest> {
 protected:
  Os& os() { return GetParam().get(); }
};

// Tests of something only Windows has; skipped elsewhere with the reason.
class WindowsContract : public OsContract {
 protected:
  void SetUp() override {
#ifndef _WIN32
    GTEST_SKIP() << "only Windows hands a handle to another process this way; on Linux a handle travels "
                    "with the pipe's reply (tests/platform)";
#endif
  }
};

// Every implementation of this system; a test file instantiates its fixture with it.
#define CRASH_OS_CONTRACT_INSTANTIATE(Fixture)                                                    \
  INSTANTIATE_TEST_SUITE_P(Os, Fixture, ::testing::Values(::crash::os_contract::OsUnderTest{"System", \
                                                                                      &::crash::SystemOs}), \
                           [](const auto& info) { return std::string(info.param.name); })

inline std::u16string Wide(const std::string& text) { return Utf8ToUtf16(text); }

// Whether this Windows program runs under wine, which differs from Windows
// here and there; each test that meets a difference names it.
inline bool RunningUnderWine(Os& os) {
  Handle ntdll = os.LoadLibraryW(u"ntdll.dll");
  if (!ntdll) return false;
  const bool wine = os.GetProcAddress(ntdll, "wine_get_version") != nullptr;
  os.FreeLibrary(ntdll);
  return wine;
}

// A name of its own per test.
inline std::string UniqueName(const std::string& test) {
  return "os-contract-" + std::to_string(SelfProcessId()) + "-" + test;
}
// The running test's name, fit for a file or pipe name.
inline std::string CurrentTestName() {
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  for (char& c : name) {
    if (c == '/') c = '-';
  }
  return name;
}
inline std::string UniquePipeName(const std::string& test) {
  return "\\\\.\\pipe\\crashdump\\" + UniqueName(test);
}

// The peer part of the test program: argv after "peer".
int RunPeer(const std::vector<std::string>& arguments);

// Counts callback runs; the test waits for a count with a deadline.
class CallCounter {
 public:
  void Add() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  bool WaitFor(int atLeast, int timeoutMs = kPatienceMs) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return count_ >= atLeast; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// A handle of the Os under test, closed at the end of the scope.
class Owned {
 public:
  Owned(Os& os, Handle handle) : os_(os), handle_(handle) {}
  ~Owned() {
    if (handle_ && handle_ != INVALID_HANDLE_VALUE) os_.CloseHandle(handle_);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Handle get() const { return handle_; }
  explicit operator bool() const { return handle_ && handle_ != INVALID_HANDLE_VALUE; }

 private:
  Os& os_;
  Handle handle_;
};

}  // namespace crash::os_contract
