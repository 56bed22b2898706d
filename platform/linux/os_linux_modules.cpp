// Run-time loaded modules. Linux has none of the Windows libraries the logic
// loads by name, so a small table of built-in modules stands in for them:
// "dbghelp.dll" offers MiniDumpWriteDump (our own minidump writer) and
// "rpcrt4.dll" offers UuidCreate. Anything else, "verifier.dll" included, is
// not found.
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/linux/handles.h"
#include "platform/linux/linux_os.h"
#include "platform/linux/minidump/minidump_entry.h"

namespace crash {
namespace linux_impl {
namespace {

constexpr LONG RPC_S_OK = 0;
constexpr LONG RPC_S_INVALID_ARG = 87;

// Fills the buffer from the kernel's random source. Should that ever fail, a
// mix of the clock, the process id and a counter still keeps names apart.
void FillRandom(uint8_t* bytes, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::getrandom(bytes + filled, size - filled, 0);
    if (got > 0) {
      filled += static_cast<size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      break;
    }
  }
  if (filled == size) return;
  static std::atomic<uint64_t> counter{0};
  uint64_t state = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                   (static_cast<uint64_t>(::getpid()) << 32) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  for (size_t i = filled; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    bytes[i] = static_cast<uint8_t>(state >> 24);
  }
}

// A random (version 4, RFC 4122 variant) UUID.
LONG LinuxUuidCreate(UUID* uuid) {
  if (!uuid) return RPC_S_INVALID_ARG;
  uint8_t bytes[16];
  FillRandom(bytes, sizeof bytes);
  std::memcpy(uuid, bytes, sizeof bytes);
  uuid->Data3 = static_cast<uint16_t>((uuid->Data3 & 0x0FFF) | 0x4000);
  uuid->Data4[0] = static_cast<uint8_t>((uuid->Data4[0] & 0x3F) | 0x80);
  return RPC_S_OK;
}

struct Export {
  const char* name;
  void* address;
};

struct BuiltInModule {
  const char16_t* name;
  Export exports[2];
};

const BuiltInModule kModules[] = {
    {u"dbghelp.dll", {{"MiniDumpWriteDump", reinterpret_cast<void*>(&LinuxMiniDumpWriteDump)}, {nullptr, nullptr}}},
    {u"rpcrt4.dll", {{"UuidCreate", reinterpret_cast<void*>(&LinuxUuidCreate)}, {nullptr, nullptr}}},
};
constexpr size_t kModuleCount = sizeof kModules / sizeof kModules[0];

// A loaded built-in module. Built-in modules are never unloaded, so the count
// only tells how many loads are outstanding.
class ModuleObject : public HandleObject {
 public:
  explicit ModuleObject(const BuiltInModule& module) : module_(module) {}
  const BuiltInModule& module() const { return module_; }
  std::atomic<int> loads{0};

 private:
  const BuiltInModule& module_;
};

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Module names compare without regard to case, and a name without an
// extension means the ".dll" of that name, as the Windows loader has it.
const BuiltInModule* FindModule(std::u16string_view name) {
  std::u16string withExtension(name);
  if (name.find(u'.') == std::u16string_view::npos) withExtension += u".dll";
  for (const auto& module : kModules) {
    if (EqualsIgnoringCase(withExtension, module.name)) return &module;
  }
  return nullptr;
}

// One handle per built-in module for the whole process, made at the first load.
struct LoadedModules {
  std::mutex lock;
  Handle handles[kModuleCount] = {};
};

LoadedModules& Loaded() {
  static auto* loaded = new LoadedModules;  // never destroyed, like the handle table
  return *loaded;
}

}  // namespace
}  // namespace linux_impl

Handle LinuxOs::LoadLibraryW(const WCHAR* fileName) {
  using namespace linux_impl;
  const BuiltInModule* module = fileName ? FindModule(fileName) : nullptr;
  if (!module) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  const size_t index = static_cast<size_t>(module - kModules);
  auto& loaded = Loaded();
  std::lock_guard guard(loaded.lock);
  // A handle closed behind the loader's back is made again.
  auto object = FindHandleAs<ModuleObject>(loaded.handles[index]);
  if (!object) {
    object = std::make_shared<ModuleObject>(*module);
    loaded.handles[index] = InsertHandle(object);
  }
  object->loads.fetch_add(1);
  SetLastError(ERROR_SUCCESS);
  return loaded.handles[index];
}

void* LinuxOs::GetProcAddress(Handle module, const char* procName) {
  using namespace linux_impl;
  auto object = FindHandleAs<ModuleObject>(module);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (procName) {
    for (const Export& entry : object->module().exports) {
      if (entry.name && std::strcmp(entry.name, procName) == 0) {
        SetLastError(ERROR_SUCCESS);
        return entry.address;
      }
    }
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

BOOL LinuxOs::FreeLibrary(Handle module) {
  using namespace linux_impl;
  auto object = FindHandleAs<ModuleObject>(module);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Extra frees are harmless: the module stays, and the count never drops below 0.
  int loads = object->loads.load();
  while (loads > 0 && !object->loads.compare_exchange_weak(loads, loads - 1)) {
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace crash
