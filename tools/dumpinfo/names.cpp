/*
 * Turns the numbers found in a minidump into display names by looking them up in constant tables,
 * one or more per function. The tables are function-local statics, built on the first call and
 * only read afterwards, so the functions share no changing state and can be called in any order. A
 * number missing from its table comes back as an empty string, which Named then leaves out of the
 * printed text. For exceptions, IsSignal first decides whether a code is read as a Linux signal or
 * as a Windows-style exception code.
 */
#include "tools/dumpinfo/names.h"

#include <map>

namespace crash::dumpinfo {
namespace {

// Key is deduced from both arguments, so the key passed in must have exactly the map's key type or
// the call does not compile. Searching with find keeps the shared table unchanged when a number is
// unknown.
template <typename Key>
std::string Lookup(const std::map<Key, const char*>& names, Key key) {
  const auto it = names.find(key);
  return it == names.end() ? std::string() : std::string(it->second);
}

}  // namespace

std::string ArchitectureName(uint16_t architecture) {
  static const std::map<uint16_t, const char*> names = {
      {0, "x86"}, {5, "ARM"}, {6, "IA-64"}, {9, "x86-64"}, {12, "ARM64"}, {0xFFFF, "unknown"}};
  return Lookup(names, architecture);
}

std::string PlatformName(uint32_t platformId) {
  static const std::map<uint32_t, const char*> names = {
      {0, "Win32s"}, {1, "Windows 9x"}, {2, "Windows NT"}, {3, "Windows CE"}, {0x8000, "Unix"},
      {0x8101, "macOS"}, {0x8102, "iOS"}, {kPlatformLinux, "Linux"}, {0x8202, "Solaris"}, {0x8203, "Android"},
      {0x8204, "PS3"}, {0x8205, "Native Client"}};
  return Lookup(names, platformId);
}

std::string ProductTypeName(uint8_t type) {
  static const std::map<uint8_t, const char*> names = {{1, "workstation"}, {2, "domain controller"}, {3, "server"}};
  return Lookup(names, type);
}

std::string StreamName(uint32_t type) {
  static const std::map<uint32_t, const char*> names = {
      {0, "Unused"}, {3, "ThreadList"}, {4, "ModuleList"}, {5, "MemoryList"}, {6, "Exception"},
      {7, "SystemInfo"}, {8, "ThreadExList"}, {9, "Memory64List"}, {10, "CommentA"}, {11, "CommentW"},
      {12, "HandleData"}, {13, "FunctionTable"}, {14, "UnloadedModuleList"}, {15, "MiscInfo"},
      {16, "MemoryInfoList"}, {17, "ThreadInfoList"}, {18, "HandleOperationList"}, {19, "Token"},
      {21, "SystemMemoryInfo"}, {22, "ProcessVmCounters"}, {24, "ThreadNames"},
      {0x47670001, "ThreadInfo"}, {0x47670002, "AssertionRecord"}, {0x47670003, "LinuxCpuInfo"},
      {0x47670004, "LinuxProcStatus"}, {0x47670005, "LinuxLsbRelease"}, {0x47670006, "LinuxCmdLine"},
      {0x47670007, "LinuxEnviron"}, {0x47670008, "LinuxAuxv"}, {0x47670009, "LinuxMaps"},
      {0x4767000B, "LinuxProcStat"}, {0x4767000C, "LinuxProcUptime"}, {0x4767000D, "LinuxProcFd"},
      {0x10000, "ContextText"}};
  return Lookup(names, type);
}

// On Linux every code counts as a signal, even one without a name. With platform 0 only 1 to 64
// do, the range of Linux signal numbers: 11 is a signal there, while 0xC0000005 is an exception
// code.
bool IsSignal(uint32_t code, uint32_t platformId) {
  if (platformId == kPlatformLinux) return true;
  return platformId == 0 && code > 0 && code < 65;
}

std::string ExceptionName(uint32_t code, uint32_t platformId) {
  // Linux signal numbers on x86 and x86-64.
  static const std::map<uint32_t, const char*> signals = {
      {1, "SIGHUP"},   {2, "SIGINT"},   {3, "SIGQUIT"},  {4, "SIGILL"},   {5, "SIGTRAP"},  {6, "SIGABRT"},
      {7, "SIGBUS"},   {8, "SIGFPE"},   {9, "SIGKILL"},  {10, "SIGUSR1"}, {11, "SIGSEGV"}, {12, "SIGUSR2"},
      {13, "SIGPIPE"}, {14, "SIGALRM"}, {15, "SIGTERM"}, {16, "SIGSTKFLT"}, {17, "SIGCHLD"}, {18, "SIGCONT"},
      {19, "SIGSTOP"}, {20, "SIGTSTP"}, {21, "SIGTTIN"}, {22, "SIGTTOU"}, {23, "SIGURG"}, {24, "SIGXCPU"},
      {25, "SIGXFSZ"}, {26, "SIGVTALRM"}, {27, "SIGPROF"}, {28, "SIGWINCH"}, {29, "SIGIO"}, {30, "SIGPWR"},
      {31, "SIGSYS"}};
  static const std::map<uint32_t, const char*> exceptions = {
      {0x80000002, "EXCEPTION_DATATYPE_MISALIGNMENT"}, {0x80000003, "EXCEPTION_BREAKPOINT"},
      {0x80000004, "EXCEPTION_SINGLE_STEP"},           {0xC0000005, "EXCEPTION_ACCESS_VIOLATION"},
      {0xC0000006, "EXCEPTION_IN_PAGE_ERROR"},         {0xC0000008, "EXCEPTION_INVALID_HANDLE"},
      {0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION"},   {0xC0000025, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
      {0xC000008C, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"}, {0xC000008E, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
      {0xC0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO"},    {0xC0000095, "EXCEPTION_INT_OVERFLOW"},
      {0xC0000096, "EXCEPTION_PRIV_INSTRUCTION"},      {0xC00000FD, "EXCEPTION_STACK_OVERFLOW"},
      {0xC0000374, "STATUS_HEAP_CORRUPTION"},          {0xC0000409, "STATUS_STACK_BUFFER_OVERRUN"},
      {0xC0000417, "STATUS_INVALID_CRUNTIME_PARAMETER"}, {0xE06D7363, "C++ exception"},
      {0x40000015, "STATUS_FATAL_APP_EXIT"}};
  // Both tables have the same type, so the choice binds to one of them without copying it. Signals
  // 32 to 64 pass IsSignal but have no entry, so they give an empty name.
  return Lookup(IsSignal(code, platformId) ? signals : exceptions, code);
}

std::string SignalCodeName(uint32_t signal, uint32_t siCode) {
  // si_code values that do not depend on the signal (they are negative or 0).
  static const std::map<int32_t, const char*> any = {
      {0, "SI_USER"}, {0x80, "SI_KERNEL"}, {-1, "SI_QUEUE"}, {-2, "SI_TIMER"}, {-3, "SI_MESGQ"},
      {-4, "SI_ASYNCIO"}, {-6, "SI_TKILL"}};
  // Positive codes mean different things under different signals, hence a table for each: 1 is
  // SEGV_MAPERR for signal 11 but BUS_ADRALN for signal 7.
  static const std::map<uint32_t, std::map<int32_t, const char*>> perSignal = {
      {4, {{1, "ILL_ILLOPC"}, {2, "ILL_ILLOPN"}, {3, "ILL_ILLADR"}, {4, "ILL_ILLTRP"}, {5, "ILL_PRVOPC"},
           {6, "ILL_PRVREG"}, {7, "ILL_COPROC"}, {8, "ILL_BADSTK"}}},
      {5, {{1, "TRAP_BRKPT"}, {2, "TRAP_TRACE"}, {3, "TRAP_BRANCH"}, {4, "TRAP_HWBKPT"}}},
      {7, {{1, "BUS_ADRALN"}, {2, "BUS_ADRERR"}, {3, "BUS_OBJERR"}, {4, "BUS_MCEERR_AR"}, {5, "BUS_MCEERR_AO"}}},
      {8, {{1, "FPE_INTDIV"}, {2, "FPE_INTOVF"}, {3, "FPE_FLTDIV"}, {4, "FPE_FLTOVF"}, {5, "FPE_FLTUND"},
           {6, "FPE_FLTRES"}, {7, "FPE_FLTINV"}, {8, "FPE_FLTSUB"}}},
      {11, {{1, "SEGV_MAPERR"}, {2, "SEGV_ACCERR"}, {3, "SEGV_BNDERR"}, {4, "SEGV_PKUERR"}}}};
  // The dump holds si_code as unsigned, so the cast brings back its sign: 0xFFFFFFFA becomes -6,
  // which is SI_TKILL.
  const auto code = static_cast<int32_t>(siCode);
  if (const auto it = perSignal.find(signal); it != perSignal.end() && code > 0) {
    // A miss here must not end the search: signal 11 with code 0x80 is not in its own table and
    // falls through to the common one, giving SI_KERNEL.
    if (std::string name = Lookup(it->second, code); !name.empty()) return name;
  }
  return Lookup(any, code);
}

// The number arrives as text, so the caller picks its format, decimal or hex. Testing for an empty
// name avoids output such as "77 ()".
std::string Named(const std::string& number, const std::string& name) {
  return name.empty() ? number : number + " (" + name + ")";
}

}  // namespace crash::dumpinfo
