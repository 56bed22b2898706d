#include "platform/linux/minidump/minidump_writer.h"

#include <cpuid.h>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/linux/handles.h"
#include "platform/linux/minidump/elf_build_id.h"
#include "platform/linux/minidump/memory_plan.h"
#include "platform/linux/minidump/minidump_layout.h"
#include "platform/linux/minidump/proc_maps.h"
#include "platform/linux/minidump/thread_stopper.h"
#include "platform/os.h"
#include "platform/utf.h"

namespace crash::minidump {

namespace {

constexpr uint64_t kMaxRva = 0xFFFFFFFFull;
// Full memory moves in chunks of this size: large enough that the per-call
// cost vanishes.
constexpr size_t kChunkBytes = 8 << 20;
constexpr size_t kPage = 4096;
constexpr size_t kMaxTextStream = 16 << 20;
// Room kept in a full dump's image for a note written after its memory.
constexpr size_t kLateNoteRoom = 512;

// ---------------------------------------------------------------------------
// Errors travel as Windows numbers.
struct Failure {
  uint32_t error;
};

uint32_t ErrorFromErrno(int err) { return linux_impl::WinErrorFromErrno(err); }

// ---------------------------------------------------------------------------
// The part of the file that 32-bit RVAs address, built in memory.
class FileImage {
 public:
  uint32_t Reserve(size_t size, size_t align = 4) {
    size_t at = (bytes_.size() + align - 1) / align * align;
    if (at + size > kMaxRva) throw Failure{ERROR_NOT_ENOUGH_MEMORY};
    bytes_.resize(at + size);
    return static_cast<uint32_t>(at);
  }
  uint32_t Append(const void* data, size_t size, size_t align = 4) {
    uint32_t rva = Reserve(size, align);
    if (size) std::memcpy(bytes_.data() + rva, data, size);
    return rva;
  }
  template <typename T>
  uint32_t AppendObject(const T& value) {
    return Append(&value, sizeof value);
  }
  template <typename T>
  void Put(uint32_t rva, const T& value) {
    std::memcpy(bytes_.data() + rva, &value, sizeof value);
  }
  uint8_t* At(uint32_t rva) { return bytes_.data() + rva; }
  // A MINIDUMP_STRING: byte length, UTF-16 text, terminating NUL.
  uint32_t AppendString(const std::string& utf8) {
    std::u16string text = Utf8ToUtf16(utf8);
    uint32_t length = static_cast<uint32_t>(text.size() * 2);
    uint32_t rva = Reserve(4 + length + 2);
    std::memcpy(At(rva), &length, 4);
    std::memcpy(At(rva + 4), text.data(), length);
    return rva;
  }
  // Text streams get a NUL after their counted bytes so that readers printing
  // them as C strings stop there.
  LocationDescriptor AppendText(const std::string& text) {
    uint32_t rva = Reserve(text.size() + 1);
    std::memcpy(At(rva), text.data(), text.size());
    return {static_cast<uint32_t>(text.size()), rva};
  }
  size_t size() const { return bytes_.size(); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// ---------------------------------------------------------------------------
// Reading the process.

// Copies as much as possible; returns the bytes copied (a prefix), or -1 with
// errno when nothing could be copied.
ssize_t ReadRemote(pid_t pid, uint64_t address, void* out, size_t size) {
  iovec local{out, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  return ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
}

bool ReadRemoteExact(pid_t pid, uint64_t address, void* out, size_t size) {
  ssize_t n = ReadRemote(pid, address, out, size);
  if (n == static_cast<ssize_t>(size)) return true;
  if (n >= 0) errno = EFAULT;
  return false;
}

std::string ProcPath(pid_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

// The /proc folder of one task of the process: the process's own while its main
// thread lives; once that has ended, the files that describe the memory (maps,
// exe, cmdline, auxv) are empty there and are read through a live thread.
struct ProcessView {
  pid_t pid = 0;
  pid_t reader = 0;  // a live task: memory is read through it
  std::string dir;   // its /proc folder
  bool mainEnded() const { return reader != pid; }
  std::string Path(const char* leaf) const { return dir + "/" + leaf; }
};

ProcessView ViewThrough(pid_t pid, pid_t reader) {
  return {pid, reader,
          reader == pid ? "/proc/" + std::to_string(pid) : "/proc/" + std::to_string(pid) + "/task/" + std::to_string(reader)};
}

// Refuses processes that have ended (zombies included) and those that are not
// x86-64. A process whose main thread has ended while other threads run is
// viewed through its first live thread.
ProcessView CheckProcess(pid_t pid) {
  auto stat = ReadWholeFile(ProcPath(pid, "stat"), 4096);
  if (!stat) throw Failure{errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE};
  ProcessView view = ViewThrough(pid, pid);
  if (TaskIsEnding(pid, pid)) {
    std::vector<pid_t> tasks = ListTasks(pid);
    auto live = std::find_if(tasks.begin(), tasks.end(), [pid](pid_t tid) { return !TaskIsEnding(pid, tid); });
    if (live == tasks.end()) throw Failure{ERROR_INVALID_HANDLE};
    view = ViewThrough(pid, *live);
  }

  linux_impl::Fd exe(::open(view.Path("exe").c_str(), O_RDONLY | O_CLOEXEC));
  if (!exe.valid()) {
    if (errno == EACCES || errno == EPERM) throw Failure{ERROR_ACCESS_DENIED};
    throw Failure{ERROR_INVALID_HANDLE};  // kernel threads and vanished processes
  }
  Elf64_Ehdr header{};
  if (::pread(exe.get(), &header, sizeof header, 0) < static_cast<ssize_t>(EI_NIDENT + 4) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_machine != EM_X86_64) {
    throw Failure{ERROR_NOT_SUPPORTED};
  }
  return view;
}

// ---------------------------------------------------------------------------
// Exception records.

struct CrashInfo {
  uint32_t threadId = 0;
  ExceptionRecord record{};
  ContextAmd64 context{};
  bool contextUsable = false;
};

// The crash's records; on failure the Windows error of the read that failed.
std::optional<CrashInfo> ReadCrashInfo(pid_t pid, const ExceptionSource& source, uint32_t* error) {
  CrashInfo info;
  info.threadId = source.threadId;
  const pid_t from = source.clientPointers ? pid : ::getpid();
  auto readFailed = [error] {
    *error = errno == ESRCH ? ERROR_INVALID_HANDLE : errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_PARTIAL_COPY;
    return std::nullopt;
  };
  uint64_t recordAddress = 0;
  uint64_t contextAddress = 0;
  if (source.clientPointers) {
    uint32_t pointers[2];
    if (!ReadRemoteExact(from, source.pointersAddress, pointers, sizeof pointers)) return readFailed();
    recordAddress = pointers[0];
    contextAddress = pointers[1];
  } else {
    uint64_t pointers[2];
    if (!ReadRemoteExact(from, source.pointersAddress, pointers, sizeof pointers)) return readFailed();
    recordAddress = pointers[0];
    contextAddress = pointers[1];
  }
  errno = EFAULT;
  if (recordAddress == 0 || !ReadRemoteExact(from, recordAddress, &info.record, sizeof info.record)) return readFailed();
  errno = EFAULT;
  if (contextAddress == 0 || !ReadRemoteExact(from, contextAddress, &info.context, sizeof info.context)) {
    return readFailed();
  }
  info.record.numberParameters = std::min<uint32_t>(info.record.numberParameters, 15);
  // LLDB ignores a context without the architecture bit; the thread then keeps
  // the registers we read ourselves.
  info.contextUsable = (info.context.contextFlags & kContextAmd64) == kContextAmd64;
  if (info.contextUsable) info.context.contextFlags &= 0x7FFFFFFFu;
  if (!IsSafeExceptionCode(info.record.exceptionCode)) {
    uint32_t slot = std::min<uint32_t>(info.record.numberParameters, 14);
    info.record.exceptionInformation[slot] = info.record.exceptionCode;
    info.record.numberParameters = slot + 1;
    info.record.exceptionCode = 0;
  }
  return info;
}

ContextAmd64 ContextFromThread(const StoppedThread& t) {
  ContextAmd64 c{};
  const user_regs_struct& r = t.regs;
  c.contextFlags = t.haveFpregs ? kContextAmd64Filled : (kContextAmd64Filled & ~0x8u);
  c.segCs = static_cast<uint16_t>(r.cs);
  c.segDs = static_cast<uint16_t>(r.ds);
  c.segEs = static_cast<uint16_t>(r.es);
  c.segFs = static_cast<uint16_t>(r.fs);
  c.segGs = static_cast<uint16_t>(r.gs);
  c.segSs = static_cast<uint16_t>(r.ss);
  c.eFlags = static_cast<uint32_t>(r.eflags);
  c.rax = r.rax;
  c.rcx = r.rcx;
  c.rdx = r.rdx;
  c.rbx = r.rbx;
  c.rsp = r.rsp;
  c.rbp = r.rbp;
  c.rsi = r.rsi;
  c.rdi = r.rdi;
  c.r8 = r.r8;
  c.r9 = r.r9;
  c.r10 = r.r10;
  c.r11 = r.r11;
  c.r12 = r.r12;
  c.r13 = r.r13;
  c.r14 = r.r14;
  c.r15 = r.r15;
  c.rip = r.rip;
  if (t.haveFpregs) {
    static_assert(sizeof(t.fpregs) == sizeof(c.fltSave));
    std::memcpy(c.fltSave, &t.fpregs, sizeof c.fltSave);
    c.mxCsr = t.fpregs.mxcsr;
  }
  return c;
}

// ---------------------------------------------------------------------------
// Modules.

struct ModuleInfo {
  uint64_t base = 0;
  uint64_t size = 0;
  std::string path;
  std::vector<uint8_t> buildId;
};

std::vector<ModuleInfo> CollectModules(const ProcessView& view, const std::vector<Mapping>& maps) {
  const pid_t pid = view.reader;
  std::vector<ModuleInfo> modules;
  for (size_t i = 0; i < maps.size(); ++i) {
    const Mapping& m = maps[i];
    if (m.path == "[vdso]") {
      ModuleInfo vdso{m.start, m.size(), "linux-vdso.so.1", {}};
      ImageReader fromMemory = [&](uint64_t offset, void* out, size_t size) {
        return offset < m.size() && size <= m.size() - offset && ReadRemoteExact(pid, m.start + offset, out, size);
      };
      vdso.buildId = ReadBuildId(fromMemory, false);
      modules.push_back(std::move(vdso));
      continue;
    }
    const std::string path = m.FilePath();
    if (path.empty() || m.offset != 0 || !m.readable) continue;
    ImageReader mappedHeader = [&](uint64_t offset, void* out, size_t size) {
      return offset < m.size() && size <= m.size() - offset && ReadRemoteExact(pid, m.start + offset, out, size);
    };
    if (!IsElf64(mappedHeader)) continue;
    ModuleInfo module{m.start, m.size(), path, {}};
    for (size_t j = i + 1; j < maps.size(); ++j) {
      const Mapping& next = maps[j];
      if (next.FilePath() != path || next.inode != m.inode || next.offset == 0) break;
      module.size = next.end - m.start;
    }
    // The file that is mapped, even if the path now names another one.
    char range[64];
    std::snprintf(range, sizeof range, "map_files/%llx-%llx", static_cast<unsigned long long>(m.start),
                  static_cast<unsigned long long>(m.end));
    linux_impl::Fd file(::open(view.Path(range).c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) file.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.valid()) {
      const int fd = file.get();
      ImageReader fromFile = [fd](uint64_t offset, void* out, size_t size) {
        return offset <= static_cast<uint64_t>(LLONG_MAX) &&
               ::pread(fd, out, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
      };
      module.buildId = ReadBuildId(fromFile, true);
    }
    modules.push_back(std::move(module));
  }
  // The main executable first: debuggers take the first module as the program.
  char exe[PATH_MAX];
  ssize_t n = ::readlink(view.Path("exe").c_str(), exe, sizeof exe - 1);
  if (n > 0) {
    Mapping probe;
    probe.path.assign(exe, static_cast<size_t>(n));
    const std::string exePath = probe.FilePath();
    auto it = std::find_if(modules.begin(), modules.end(), [&](const ModuleInfo& mod) { return mod.path == exePath; });
    if (it != modules.end()) std::rotate(modules.begin(), it, it + 1);
  }
  return modules;
}

// ---------------------------------------------------------------------------
// System information.

SystemInfo MakeSystemInfo(FileImage* image) {
  SystemInfo info{};
  info.processorArchitecture = kArchitectureAmd64;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
    info.vendorId[0] = ebx;
    info.vendorId[1] = edx;
    info.vendorId[2] = ecx;
  }
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    uint32_t family = (eax >> 8) & 0xF;
    uint32_t model = (eax >> 4) & 0xF;
    if (family == 0xF) family += (eax >> 20) & 0xFF;
    if (family == 0x6 || family >= 0xF) model |= ((eax >> 16) & 0xF) << 4;
    info.processorLevel = static_cast<uint16_t>(family);
    info.processorRevision = static_cast<uint16_t>((model << 8) | (eax & 0xF));
    info.versionInformation = eax;
    info.featureInformation = edx;
  }
  if (__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx)) info.amdExtendedCpuFeatures = ebx;
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  info.numberOfProcessors = static_cast<uint8_t>(std::clamp<long>(cpus, 1, 255));
  info.platformId = kPlatformLinux;
  std::string version = "Linux";
  utsname uts{};
  if (::uname(&uts) == 0) {
    unsigned major = 0, minor = 0, patch = 0;
    std::sscanf(uts.release, "%u.%u.%u", &major, &minor, &patch);
    info.majorVersion = major;
    info.minorVersion = minor;
    info.buildNumber = patch;
    version = std::string(uts.sysname) + " " + uts.release + " " + uts.version + " " + uts.machine;
  }
  info.csdVersionRva = image->AppendString(version);
  return info;
}

// ---------------------------------------------------------------------------
// Handles: the process's open descriptors.

std::string HandleTypeName(const std::string& target) {
  if (target.rfind("socket:", 0) == 0) return "Socket";
  if (target.rfind("pipe:", 0) == 0) return "Pipe";
  if (target.rfind("anon_inode:", 0) == 0) return "AnonInode";
  if (target.rfind("/dev/", 0) == 0) return "Device";
  return "File";
}

LocationDescriptor AppendHandleData(FileImage* image, const ProcessView& view) {
  std::vector<std::pair<uint64_t, std::string>> fds;
  const std::string dir = view.Path("fd");
  for (pid_t fd : [&] {
         // The same directory walk as for tasks; the names are numbers.
         std::vector<pid_t> numbers;
         std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
         if (d) {
           while (dirent* e = ::readdir(d.get())) {
             char* end = nullptr;
             long v = std::strtol(e->d_name, &end, 10);
             if (end != e->d_name && *end == '\0' && v >= 0) numbers.push_back(static_cast<pid_t>(v));
           }
         }
         std::sort(numbers.begin(), numbers.end());
         return numbers;
       }()) {
    char target[PATH_MAX];
    ssize_t n = ::readlink((dir + "/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (n < 0) continue;  // closed in the meantime
    fds.emplace_back(static_cast<uint64_t>(fd), std::string(target, static_cast<size_t>(n)));
  }
  HandleDataHeader header{sizeof(HandleDataHeader), sizeof(HandleDescriptor), static_cast<uint32_t>(fds.size()), 0};
  uint32_t rva = image->AppendObject(header);
  uint32_t descriptors = image->Reserve(fds.size() * sizeof(HandleDescriptor));
  for (size_t i = 0; i < fds.size(); ++i) {
    HandleDescriptor d{};
    d.handle = fds[i].first;
    d.typeNameRva = image->AppendString(HandleTypeName(fds[i].second));
    d.objectNameRva = image->AppendString(fds[i].second);
    d.handleCount = 1;
    image->Put(descriptors + static_cast<uint32_t>(i * sizeof d), d);
  }
  return {static_cast<uint32_t>(sizeof header + fds.size() * sizeof(HandleDescriptor)), rva};
}

// ---------------------------------------------------------------------------
// Output.

void WriteAllAt(int fd, const void* data, size_t size, uint64_t offset) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Failure{ErrorFromErrno(errno)};
    }
    if (n == 0) throw Failure{ERROR_DISK_FULL};
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
}

// Copies the ranges back to back into the file from `offset` on, in large
// chunks: one process_vm_readv over as many ranges as fit, one pwrite. Pages
// that cannot be read (a file mapping past its file's end, memory unmapped in
// the meantime) are written as zeros, so every range keeps its place. Pages the
// process never touched are neither read nor written: they stay holes in the
// file, which read as zeros just as the pages do. When the process ends on the
// way, the copy stops there: Copy returns the bytes that were copied, and the
// file ends with them.
class MemoryCopier {
 public:
  MemoryCopier(pid_t pid, int fd, std::function<void()> afterFirstChunk)
      : pid_(pid), fd_(fd), afterFirstChunk_(std::move(afterFirstChunk)) {}

  uint64_t Copy(const std::vector<Range>& ranges, uint64_t offset, UntouchedPages* untouched) {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kChunkBytes]);
    size_t filled = 0;
    uint64_t fileOffset = offset;
    auto flush = [&] {
      if (filled == 0) return;
      WriteAllAt(fd_, buffer.get(), filled, fileOffset);
      if (filled == kChunkBytes && !wroteFullChunk_ && afterFirstChunk_) afterFirstChunk_();
      wroteFullChunk_ = wroteFullChunk_ || filled == kChunkBytes;
      fileOffset += filled;
      filled = 0;
    };
    // Nothing of an earlier file may show through a hole.
    const bool holes = ::ftruncate(fd_, static_cast<off_t>(offset)) == 0;
    for (const Range& r : ranges) {
      for (uint64_t at = r.start; at < r.end && !processGone_;) {
        const UntouchedPages::Run run = holes ? untouched->RunAt(at, r.end) : UntouchedPages::Run{false, r.end - at};
        if (run.untouched) {
          flush();
          fileOffset += run.bytes;
          at += run.bytes;
          continue;
        }
        size_t take = static_cast<size_t>(std::min<uint64_t>(run.bytes, kChunkBytes - filled));
        const size_t got = ReadOrZero(at, buffer.get() + filled, take);
        filled += got;
        at += got;
        if (filled == kChunkBytes) flush();
      }
    }
    flush();
    // A file that held a longer dump before must not keep its tail.
    if (::ftruncate(fd_, static_cast<off_t>(fileOffset)) != 0) throw Failure{ErrorFromErrno(errno)};
    return fileOffset - offset;
  }

  bool processGone() const { return processGone_; }

 private:
  // The bytes placed: all of them, or those before the process was found gone.
  size_t ReadOrZero(uint64_t address, uint8_t* out, size_t size) {
    size_t done = 0;
    while (done < size) {
      ssize_t n = ReadRemote(pid_, address, out + done, size - done);
      if (n < 0 && errno == ESRCH) {
        processGone_ = true;
        return done;
      }
      if (n > 0) {
        address += static_cast<uint64_t>(n);
        done += static_cast<size_t>(n);
        continue;
      }
      // Skip the page that failed; its bytes stay zero.
      size_t skip = std::min<size_t>(size - done, kPage - (address % kPage));
      std::memset(out + done, 0, skip);
      address += skip;
      done += skip;
    }
    return done;
  }

  pid_t pid_;
  int fd_;
  std::function<void()> afterFirstChunk_;
  bool wroteFullChunk_ = false;
  bool processGone_ = false;
};

// ---------------------------------------------------------------------------
// The dump.

// The caller's streams to write: the first of each type. They win over ours of
// the same type: a file with two streams of one type is refused by debuggers.
// Types the format reserves as invalid would make the whole file unreadable.
std::vector<const UserStream*> KeepUserStreams(std::span<const UserStream> userStreams) {
  std::vector<const UserStream*> kept;
  for (const UserStream& s : userStreams) {
    if (s.type == 0xFFFFFFFFu || s.type == 0xFFFFFFFEu) continue;
    if (std::none_of(kept.begin(), kept.end(), [&](const UserStream* k) { return k->type == s.type; })) kept.push_back(&s);
  }
  return kept;
}

// Whether the writer's own stream of this type is wanted: not when the caller gave one.
bool NotGiven(const std::vector<const UserStream*>& kept, uint32_t type) {
  return std::none_of(kept.begin(), kept.end(), [&](const UserStream* k) { return k->type == type; });
}

struct StreamEntry {
  uint32_t type;
  LocationDescriptor location;
};

class DumpBuilder {
 public:
  DumpBuilder(pid_t pid, int fd, uint32_t dumpType, int pidfd)
      : pid_(pid), fd_(fd), dumpType_(dumpType), pidfd_(pidfd), view_(ViewThrough(pid, pid)) {}

  // Snapshot (threads stopped, maps, crash), memory plan, then the file.
  void Run(const ExceptionSource* exception, std::span<const UserStream> userStreams, const WriterHooks* hooks) {
    ThreadStopper stopper;
    const Snapshot snapshot = TakeSnapshot(stopper, exception, hooks);
    std::vector<uint64_t> stackPointers;
    for (const ContextAmd64& c : snapshot.contexts) stackPointers.push_back(c.rsp);
    std::vector<uint64_t> crashAddresses;
    if (snapshot.crash) crashAddresses = {snapshot.crash->record.exceptionAddress, snapshot.crashContext.rip};
    MemoryPlan plan = PlanMemory(maps_, stackPointers, crashAddresses, (dumpType_ & MiniDumpWithFullMemory) != 0);
    Layout layout = AppendStreams(snapshot, userStreams, &plan);
    const std::vector<Placed> placed = PlaceWantedMemory(plan, &layout);
    WriteImage(snapshot, plan, placed, layout, hooks);
    stopper.ResumeAll();
  }

  bool wroteFile() const { return wroteFile_; }

  // The dump of a process that ended before it could be dumped: no threads and
  // no memory, only what the caller gave and a note that says so, so that the
  // file is still a dump a debugger opens.
  void WriteProcessGone(std::span<const UserStream> userStreams) {
    image_ = FileImage();
    notes_ = {"the process " + std::to_string(pid_) + " had ended before it could be dumped"};
    Header header{};
    image_.AppendObject(header);
    std::vector<StreamEntry> streams;
    const std::vector<const UserStream*> keptUser = KeepUserStreams(userStreams);
    auto wanted = [&](uint32_t type) { return NotGiven(keptUser, type); };
    AppendProcessStreams(&streams, wanted);
    AppendUserStreams(&streams, keptUser, false);
    FinishImage(streams);
    WriteAllAt(fd_, image_.bytes().data(), image_.size(), 0);
    if (::ftruncate(fd_, static_cast<off_t>(image_.size())) != 0 && errno != EINVAL) {
      throw Failure{ErrorFromErrno(errno)};
    }
  }

 private:
  // What the process looked like once its threads stood still.
  struct Snapshot {
    bool stopped = false;
    std::string mapsText;
    std::optional<CrashInfo> crash;
    std::vector<StoppedThread> threads;
    std::vector<ContextAmd64> contexts;  // one per thread; the crashing thread's shows where it faulted
    ContextAmd64 crashContext{};         // the exception stream's context
  };

  // Where the streams went in the image, for what is filled in last.
  struct Layout {
    std::vector<StreamEntry> streams;
    uint32_t threadListRva = 0;  // 0: no thread list
    std::vector<uint32_t> contextRvas;
    uint32_t memory64Rva = 0;  // 0: no full memory
    size_t memory64Index = 0;
  };

  // A wanted range copied into the image (its readable prefix) and its RVA.
  struct Placed {
    Range range;
    uint32_t rva;
  };

  Snapshot TakeSnapshot(ThreadStopper& stopper, const ExceptionSource* exception, const WriterHooks* hooks) {
    view_ = CheckProcess(pid_);
    Snapshot snapshot;
    snapshot.stopped = stopper.StopAll(pid_, hooks ? hooks->onTaskList : ThreadStopper::TaskListHook{});
    const bool stopped = snapshot.stopped;
    const int stopError = errno;
    // Refused (another tracer) or too slow: the reduced dump below. Gone: nothing to dump.
    if (!stopped && stopError != EPERM && stopError != ETIMEDOUT) throw Failure{ERROR_INVALID_HANDLE};
    if (hooks && hooks->afterThreadsStopped) hooks->afterThreadsStopped(pid_);
    // The id is only a number: a process that ended before its threads were
    // stopped may have passed it on. The handle names the process itself.
    if (pidfd_ >= 0 && linux_impl::PollReadable(pidfd_, 0) != 0) throw Failure{ERROR_INVALID_HANDLE};
    if (stopped) {
      if (!stopper.mainThreadStopped() && TaskIsEnding(pid_, pid_)) {
        view_ = ViewThrough(pid_, stopper.threads().front().tid);
        notes_.push_back("the main thread " + std::to_string(pid_) + " has ended; the dump holds the threads that remain");
      }
      if (!stopper.notStopped().empty()) {
        std::string ids;
        for (pid_t tid : stopper.notStopped()) ids += " " + std::to_string(tid);
        notes_.push_back("threads that could not be stopped within " + std::to_string(kStopDeadline.count()) +
                         " ms are left out:" + ids);
      }
    }

    auto mapsText = ReadWholeFile(view_.Path("maps"), kMaxTextStream);
    if (!mapsText || mapsText->empty()) {
      throw Failure{errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE};
    }
    snapshot.mapsText = std::move(*mapsText);
    maps_ = ParseMaps(snapshot.mapsText);
    if (!stopped) {
      CheckMemoryReadable();
      notes_.push_back(CannotStopNote(stopError, exception != nullptr));
    }

    std::optional<CrashInfo>& crash = snapshot.crash;
    if (exception) {
      uint32_t error = 0;
      crash = ReadCrashInfo(view_.reader, *exception, &error);
      if (!crash) throw Failure{error};
    }

    // The stopped threads; without them, the crashing thread as the client
    // recorded it.
    snapshot.threads = stopper.threads();
    std::vector<StoppedThread>& threads = snapshot.threads;
    if (!stopped && crash && crash->contextUsable) {
      StoppedThread crashing;
      crashing.tid = static_cast<pid_t>(crash->threadId);
      threads.push_back(crashing);
    }

    // Contexts of the threads; the crashing thread shows where it faulted.
    for (const StoppedThread& t : threads) {
      if (crash && crash->contextUsable && t.tid == static_cast<pid_t>(crash->threadId)) {
        snapshot.contexts.push_back(crash->context);
      } else {
        snapshot.contexts.push_back(ContextFromThread(t));
      }
    }
    if (crash) {
      ContextAmd64& crashContext = snapshot.crashContext;
      crashContext = crash->contextUsable ? crash->context : ContextAmd64{};
      if (!crash->contextUsable) {
        for (size_t i = 0; i < threads.size(); ++i) {
          if (threads[i].tid == static_cast<pid_t>(crash->threadId)) crashContext = snapshot.contexts[i];
        }
        if (crashContext.contextFlags == 0) crashContext.contextFlags = kContextAmd64;
      }
    }
    return snapshot;
  }

  // Every stream but the memory list, in the image; the thread list's entries
  // and the full memory's list get their room only. A dump whose full memory
  // has no list keeps no full memory.
  Layout AppendStreams(const Snapshot& snapshot, std::span<const UserStream> userStreams, MemoryPlan* plan) {
    Layout layout;
    std::vector<StreamEntry>& streams = layout.streams;
    Header header{};
    image_.AppendObject(header);
    const bool full = (dumpType_ & MiniDumpWithFullMemory) != 0;

    const std::vector<const UserStream*> keptUser = KeepUserStreams(userStreams);
    auto wanted = [&](uint32_t type) { return NotGiven(keptUser, type); };

    AppendProcessStreams(&streams, wanted);

    // Thread list: entries now, stack locations once the memory is placed.
    if (wanted(kThreadListStream)) {
      uint32_t size = static_cast<uint32_t>(4 + snapshot.threads.size() * sizeof(Thread));
      layout.threadListRva = image_.Reserve(size);
      uint32_t count = static_cast<uint32_t>(snapshot.threads.size());
      image_.Put(layout.threadListRva, count);
      streams.push_back({kThreadListStream, {size, layout.threadListRva}});
    }
    for (const ContextAmd64& c : snapshot.contexts) layout.contextRvas.push_back(image_.Append(&c, sizeof c, 16));

    if (wanted(kModuleListStream)) streams.push_back({kModuleListStream, AppendModules()});

    if (snapshot.crash && wanted(kExceptionStream)) {
      ExceptionStream es{};
      es.threadId = snapshot.crash->threadId;
      es.exceptionRecord = snapshot.crash->record;
      es.threadContext = {sizeof(ContextAmd64), image_.Append(&snapshot.crashContext, sizeof snapshot.crashContext, 16)};
      streams.push_back({kExceptionStream, {sizeof es, image_.AppendObject(es)}});
    }

    AppendTextStream(&streams, wanted, kLinuxMapsStream, snapshot.mapsText);
    for (auto [type, path] : {std::pair{kLinuxProcStatusStream, ProcPath(pid_, "status")},
                              std::pair{kLinuxCmdLineStream, view_.Path("cmdline")},
                              std::pair{kLinuxAuxvStream, view_.Path("auxv")},
                              std::pair{kLinuxCpuInfoStream, std::string("/proc/cpuinfo")},
                              std::pair{kLinuxLsbReleaseStream, std::string("/etc/os-release")}}) {
      if (auto text = ReadWholeFile(path, kMaxTextStream)) AppendTextStream(&streams, wanted, type, *text);
    }

    if ((dumpType_ & MiniDumpWithHandleData) && wanted(kHandleDataStream)) {
      streams.push_back({kHandleDataStream, AppendHandleData(&image_, view_)});
    }

    AppendUserStreams(&streams, keptUser, full);

    // Full memory: its list here, its bytes after everything else. Whatever it
    // covers (stacks above all) points into those bytes instead of being copied.
    if (full && wanted(kMemory64ListStream)) {
      uint32_t size =
          static_cast<uint32_t>(sizeof(Memory64ListHeader) + plan->full.size() * sizeof(Memory64Descriptor));
      layout.memory64Rva = image_.Reserve(size, 8);
      layout.memory64Index = streams.size();
      streams.push_back({kMemory64ListStream, {size, layout.memory64Rva}});
    } else {
      plan->full.clear();
    }
    memoryListWanted_ = wanted(kMemoryListStream);
    return layout;
  }

  // The memory list: the wanted ranges that the full memory does not reach
  // within 32-bit RVAs, copied now. A range that turns out unreadable keeps
  // its readable prefix or is dropped.
  std::vector<Placed> PlaceWantedMemory(const MemoryPlan& plan, Layout* layout) {
    const bool full = (dumpType_ & MiniDumpWithFullMemory) != 0;
    uint64_t wantedTotal = 0;
    for (const Range& r : plan.wanted) wantedTotal += r.end - r.start;
    // The upper bound of the full memory's start: everything still to come
    // before it (the copies, their list and the directory).
    const uint64_t baseBound =
        (image_.size() + wantedTotal + plan.wanted.size() * (16 + sizeof(MemoryDescriptor)) + 4 +
         (layout->streams.size() + 1) * sizeof(Directory) + kPage - 1) / kPage * kPage;
    std::vector<Placed> placed;
    for (const Range& r : RangesToCopy(plan.wanted, plan.full, baseBound)) {
      size_t size = static_cast<size_t>(r.end - r.start);
      uint32_t rva = image_.Reserve(size, 16);
      ssize_t n = ReadRemote(view_.reader, r.start, image_.At(rva), size);
      if (n <= 0) continue;
      placed.push_back({{r.start, r.start + static_cast<uint64_t>(n)}, rva});
    }
    if (memoryListWanted_ && (!placed.empty() || !full)) {
      uint32_t size = static_cast<uint32_t>(4 + placed.size() * sizeof(MemoryDescriptor));
      uint32_t rva = image_.Reserve(size);
      uint32_t count = static_cast<uint32_t>(placed.size());
      image_.Put(rva, count);
      for (size_t i = 0; i < placed.size(); ++i) {
        MemoryDescriptor d{placed[i].range.start,
                           {static_cast<uint32_t>(placed[i].range.end - placed[i].range.start), placed[i].rva}};
        image_.Put(rva + 4 + static_cast<uint32_t>(i * sizeof d), d);
      }
      layout->streams.push_back({kMemoryListStream, {size, rva}});
    }
    return placed;
  }

  // The directory, the full memory's list and the threads' stacks, then the
  // image into the file, then the full memory after it.
  void WriteImage(const Snapshot& snapshot, const MemoryPlan& plan, const std::vector<Placed>& placed,
                  Layout& layout, const WriterHooks* hooks) {
    FinishImage(layout.streams);
    const uint64_t base = (image_.size() + kPage - 1) / kPage * kPage;
    if (layout.memory64Rva) PutMemory64List(layout.memory64Rva, plan.full, base);

    if (layout.threadListRva) {
      for (size_t i = 0; i < snapshot.threads.size(); ++i) {
        Thread t{};
        t.threadId = static_cast<uint32_t>(snapshot.threads[i].tid);
        t.teb = snapshot.threads[i].regs.fs_base;
        t.threadContext = {sizeof(ContextAmd64), layout.contextRvas[i]};
        if (const auto& sr = plan.stacks[i]) t.stack = StackLocation(*sr, plan.full, base, placed);
        image_.Put(layout.threadListRva + 4 + static_cast<uint32_t>(i * sizeof t), t);
      }
    }

    WriteAllAt(fd_, image_.bytes().data(), image_.size(), 0);
    wroteFile_ = true;
    if (!plan.full.empty()) {
      std::function<void()> afterFirstChunk;
      if (hooks && hooks->afterFirstMemoryChunk) afterFirstChunk = [&] { hooks->afterFirstMemoryChunk(pid_); };
      MemoryCopier copier(view_.reader, fd_, std::move(afterFirstChunk));
      UntouchedPages untouched(view_.Path("pagemap"), maps_);
      const uint64_t written = copier.Copy(plan.full, base, &untouched);
      if (copier.processGone()) {
        CutFullMemoryShort(written, plan.full, base, layout.memory64Rva, layout.memory64Index, layout.threadListRva,
                           snapshot.threads.size(), &layout.streams);
        throw Failure{ERROR_INVALID_HANDLE};
      }
    } else if (::ftruncate(fd_, static_cast<off_t>(image_.size())) != 0 && errno != EINVAL) {
      throw Failure{ErrorFromErrno(errno)};
    }
  }

  // A thread's stack in the dump: inside the full memory when it holds it,
  // else the copy that starts it.
  static MemoryDescriptor StackLocation(const Range& stack, const std::vector<Range>& full, uint64_t base,
                                        const std::vector<Placed>& placed) {
    MemoryDescriptor d{};
    d.startOfMemoryRange = stack.start;
    if (uint64_t rva = full.empty() ? 0 : FullMemoryRva(stack, full, base)) {
      d.memory = {static_cast<uint32_t>(stack.end - stack.start), static_cast<uint32_t>(rva)};
      return d;
    }
    for (const Placed& p : placed) {
      if (stack.start >= p.range.start && stack.start < p.range.end) {
        uint64_t end = std::min(stack.end, p.range.end);
        d.memory = {static_cast<uint32_t>(end - stack.start), p.rva + static_cast<uint32_t>(stack.start - p.range.start)};
      }
    }
    return d;
  }

  template <typename Wanted>
  void AppendProcessStreams(std::vector<StreamEntry>* streams, const Wanted& wanted) {
    if (wanted(kSystemInfoStream)) {
      SystemInfo info = MakeSystemInfo(&image_);
      streams->push_back({kSystemInfoStream, {sizeof info, image_.AppendObject(info)}});
    }
    if (wanted(kMiscInfoStream)) {
      MiscInfo misc{sizeof(MiscInfo), kMiscProcessIdValid, static_cast<uint32_t>(pid_), 0, 0, 0};
      streams->push_back({kMiscInfoStream, {sizeof misc, image_.AppendObject(misc)}});
    }
  }

  // The caller's streams, verbatim, except that the writer's notes are added
  // to the dump's text (a text stream of its own when the caller gave none). A
  // full dump keeps room for a note written after its memory.
  void AppendUserStreams(std::vector<StreamEntry>* streams, const std::vector<const UserStream*>& kept, bool full) {
    for (const UserStream* s : kept) {
      if (s->type == kDumpTextStream) {
        textIndex_ = streams->size();
        callerText_.assign(static_cast<const char*>(s->data), s->size);
        while (!callerText_.empty() && callerText_.back() == '\0') callerText_.pop_back();
        streams->push_back({s->type, notes_.empty() ? LocationDescriptor{s->size, image_.Append(s->data, s->size)}
                                                    : image_.AppendText(DumpText())});
      } else {
        streams->push_back({s->type, {s->size, image_.Append(s->data, s->size)}});
      }
    }
    if (textIndex_ == kNone && (full || !notes_.empty())) {
      textIndex_ = streams->size();
      // An unused entry (type 0, read as nothing) holds the place when there is
      // nothing to say yet.
      streams->push_back(notes_.empty() ? StreamEntry{0, {0, 0}} : StreamEntry{kDumpTextStream, image_.AppendText(DumpText())});
    }
    if (full) lateRoom_ = {static_cast<uint32_t>(DumpText().size() + kLateNoteRoom), 0};
    if (full) lateRoom_.rva = image_.Reserve(lateRoom_.dataSize, 1);
  }

  // The caller's text, then one line per note.
  std::string DumpText() const {
    std::string text = callerText_;
    for (const std::string& note : notes_) {
      if (!text.empty()) text += "\n";
      text += "Dump note: " + note;
    }
    return text;
  }

  // The directory, then the header that points at it.
  void FinishImage(const std::vector<StreamEntry>& streams) {
    directoryRva_ = image_.Reserve(streams.size() * sizeof(Directory));
    PutDirectory(streams);
    Header header{};
    header.signature = kSignature;
    header.version = kVersion;
    header.numberOfStreams = static_cast<uint32_t>(streams.size());
    header.streamDirectoryRva = directoryRva_;
    header.timeDateStamp = static_cast<uint32_t>(::time(nullptr));
    header.flags = dumpType_;
    image_.Put(0, header);
  }

  void PutDirectory(const std::vector<StreamEntry>& streams) {
    for (size_t i = 0; i < streams.size(); ++i) {
      image_.Put(directoryRva_ + static_cast<uint32_t>(i * sizeof(Directory)), Directory{streams[i].type, streams[i].location});
    }
  }

  void PutMemory64List(uint32_t rva, const std::vector<Range>& ranges, uint64_t base) {
    image_.Put(rva, Memory64ListHeader{ranges.size(), base});
    for (size_t i = 0; i < ranges.size(); ++i) {
      image_.Put(rva + static_cast<uint32_t>(sizeof(Memory64ListHeader) + i * sizeof(Memory64Descriptor)),
                 Memory64Descriptor{ranges[i].start, ranges[i].end - ranges[i].start});
    }
  }

  // The process ended while its full memory was copied: the file keeps the
  // memory that was copied, described as such, every stack that points past it
  // loses its bytes, and the dump's text says what happened. The image is
  // written again over the first one; the file then ends with the copy.
  void CutFullMemoryShort(uint64_t written, const std::vector<Range>& ranges, uint64_t base, uint32_t memory64Rva,
                          size_t memory64Index, uint32_t threadListRva, size_t threadCount,
                          std::vector<StreamEntry>* streams) {
    std::vector<Range> kept;
    uint64_t left = written;
    uint64_t total = 0;
    for (const Range& r : ranges) {
      total += r.end - r.start;
      if (left == 0) continue;
      const uint64_t take = std::min(left, r.end - r.start);
      kept.push_back({r.start, r.start + take});
      left -= take;
    }
    (*streams)[memory64Index].location.dataSize =
        static_cast<uint32_t>(sizeof(Memory64ListHeader) + kept.size() * sizeof(Memory64Descriptor));
    PutMemory64List(memory64Rva, kept, base);
    const uint64_t end = base + written;
    for (size_t i = 0; threadListRva && i < threadCount; ++i) {
      const uint32_t at = threadListRva + 4 + static_cast<uint32_t>(i * sizeof(Thread));
      Thread t{};
      std::memcpy(&t, image_.At(at), sizeof t);
      if (uint64_t{t.stack.memory.rva} + t.stack.memory.dataSize > end) {
        t.stack.memory = {0, 0};
        image_.Put(at, t);
      }
    }
    char note[160];
    std::snprintf(note, sizeof note, "the process ended while its memory was copied; the full memory holds %llu of %llu MiB",
                  static_cast<unsigned long long>(written >> 20), static_cast<unsigned long long>(total >> 20));
    notes_.push_back(note);
    const std::string text = DumpText();
    if (textIndex_ != kNone && lateRoom_.rva != 0 && text.size() < lateRoom_.dataSize) {
      std::memcpy(image_.At(lateRoom_.rva), text.data(), text.size());
      (*streams)[textIndex_] = {kDumpTextStream, {static_cast<uint32_t>(text.size()), lateRoom_.rva}};
    }
    PutDirectory(*streams);
    WriteAllAt(fd_, image_.bytes().data(), image_.size(), 0);
  }

  // Without stopped threads the memory is still read while the process runs;
  // a process we may not read at all is refused.
  void CheckMemoryReadable() {
    for (const Mapping& m : maps_) {
      if (!IsReadableMapping(&m)) continue;
      uint8_t byte = 0;
      if (ReadRemote(view_.reader, m.start, &byte, 1) == 1) return;
      if (errno == EPERM || errno == EACCES) throw Failure{ERROR_ACCESS_DENIED};
      if (errno == ESRCH) throw Failure{ERROR_INVALID_HANDLE};
    }
    throw Failure{ERROR_ACCESS_DENIED};
  }

  // Why the threads were not stopped, for the dump's text.
  std::string CannotStopNote(int stopError, bool withException) const {
    std::string why = "none stopped within " + std::to_string(kStopDeadline.count()) + " ms";
    if (stopError == EPERM) {
      why = "tracing was refused";
      auto status = ReadWholeFile(ProcPath(pid_, "status"), 1 << 16);
      const size_t at = status ? status->find("TracerPid:\t") : std::string::npos;
      const long tracer = at == std::string::npos ? 0 : std::strtol(status->c_str() + at + 11, nullptr, 10);
      if (tracer > 0) {
        auto comm = ReadWholeFile(ProcPath(static_cast<pid_t>(tracer), "comm"), 256);
        std::string name = comm ? *comm : std::string();
        while (!name.empty() && name.back() == '\n') name.pop_back();
        why = "the process is traced by process " + std::to_string(tracer) + (name.empty() ? "" : " (" + name + ")");
      }
    }
    return "the threads could not be stopped (" + why + "); the memory was read while the process ran" +
           (withException ? ", and the crashing thread is the one the client recorded" : "");
  }

  LocationDescriptor AppendModules() {
    std::vector<ModuleInfo> modules = CollectModules(view_, maps_);
    uint32_t size = static_cast<uint32_t>(4 + modules.size() * sizeof(Module));
    uint32_t rva = image_.Reserve(size);
    uint32_t count = static_cast<uint32_t>(modules.size());
    image_.Put(rva, count);
    for (size_t i = 0; i < modules.size(); ++i) {
      const ModuleInfo& mi = modules[i];
      Module m{};
      m.baseOfImage = mi.base;
      m.sizeOfImage = static_cast<uint32_t>(std::min<uint64_t>(mi.size, 0xFFFFFFFFu));
      m.versionInfo.signature = kFixedFileInfoSignature;
      m.versionInfo.strucVersion = 0x00010000;
      m.moduleNameRva = image_.AppendString(mi.path);
      if (!mi.buildId.empty()) {
        uint32_t cvRva = image_.Reserve(4 + mi.buildId.size());
        image_.Put(cvRva, kCodeViewBuildIdSignature);
        std::memcpy(image_.At(cvRva + 4), mi.buildId.data(), mi.buildId.size());
        m.cvRecord = {static_cast<uint32_t>(4 + mi.buildId.size()), cvRva};
      }
      image_.Put(rva + 4 + static_cast<uint32_t>(i * sizeof m), m);
    }
    return {size, rva};
  }

  template <typename Wanted>
  void AppendTextStream(std::vector<StreamEntry>* streams, const Wanted& wanted, uint32_t type, const std::string& text) {
    if (text.empty() || !wanted(type)) return;
    streams->push_back({type, image_.AppendText(text)});
  }

  static constexpr size_t kNone = ~size_t{0};

  pid_t pid_;
  int fd_;
  uint32_t dumpType_;
  int pidfd_;
  ProcessView view_;
  FileImage image_;
  std::vector<Mapping> maps_;
  // What the dump's text says beyond the caller's text.
  std::vector<std::string> notes_;
  std::string callerText_;
  size_t textIndex_ = kNone;
  LocationDescriptor lateRoom_{};
  uint32_t directoryRva_ = 0;
  bool wroteFile_ = false;
  bool memoryListWanted_ = true;
};

// Whether the process the caller meant has ended: its handle says so, or no
// task of that id lives.
bool ProcessIsGone(pid_t pid, int pidfd) {
  if (pidfd >= 0 && linux_impl::PollReadable(pidfd, 0) != 0) return true;
  std::vector<pid_t> tasks = ListTasks(pid);
  return std::all_of(tasks.begin(), tasks.end(), [pid](pid_t tid) { return TaskIsEnding(pid, tid); });
}

}  // namespace

bool IsSafeExceptionCode(uint32_t code) {
  if (code == 0 || code == 0xFFFFFFFFu) return true;
  if (code >= 32) return false;
  return code != 14 && code != 17 && code != 18 && code != 27;
}

bool WriteMinidump(pid_t pid, int fd, uint32_t dumpType, const ExceptionSource* exception,
                   std::span<const UserStream> userStreams, uint32_t* winError, const WriterHooks* hooks, int pidfd) {
  uint32_t ignored = 0;
  uint32_t& error = winError ? *winError : ignored;
  if (fd < 0) {
    error = ERROR_INVALID_HANDLE;
    return false;
  }
  if (pid <= 0 || pid == ::getpid()) {
    error = pid <= 0 ? ERROR_INVALID_HANDLE : ERROR_NOT_SUPPORTED;
    return false;
  }
  for (const UserStream& s : userStreams) {
    if (s.size > 0 && s.data == nullptr) {
      error = ERROR_INVALID_PARAMETER;
      return false;
    }
  }
  // The threads are traced from a thread of its own: when it ends, the kernel
  // releases every thread still held, also those that never stopped and so
  // could not be detached.
  auto write = [&] {
    DumpBuilder builder(pid, fd, dumpType, pidfd);
    try {
      builder.Run(exception, userStreams, hooks);
      error = ERROR_SUCCESS;
      return;
    } catch (const Failure& failure) {
      error = failure.error;
    } catch (const std::bad_alloc&) {
      error = ERROR_NOT_ENOUGH_MEMORY;
      return;
    } catch (const std::exception&) {
      error = ERROR_GEN_FAILURE;
      return;
    }
    // A process that is gone still leaves a file a debugger opens and whose
    // text says so, unless a cut-short dump already stands there.
    if (error == ERROR_INVALID_HANDLE && !builder.wroteFile() && ProcessIsGone(pid, pidfd)) {
      try {
        DumpBuilder(pid, fd, dumpType, pidfd).WriteProcessGone(userStreams);
      } catch (...) {
      }
    }
  };
  try {
    std::thread tracer(write);
    tracer.join();
  } catch (const std::system_error&) {
    // No thread to be had: traced from here; a thread that never stopped is
    // then released only when this thread ends.
    write();
  }
  return error == ERROR_SUCCESS;
}

}  // namespace crash::minidump
