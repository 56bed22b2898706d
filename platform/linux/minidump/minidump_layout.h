// The on-disk structures of a minidump, as this writer emits them for x86-64
// Linux processes. All structures are 4-byte packed like the format itself; the
// writer only runs on little-endian hosts, so copying a struct is writing it
// little-endian.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "common/cpu_records.h"

namespace crash::minidump {

static_assert(std::endian::native == std::endian::little, "the minidump is written by copying little-endian structs");

// Stored little-endian, so the file begins with the bytes 4D 44 4D 50.
constexpr uint32_t kSignature = 0x504D444D;  // "MDMP"
constexpr uint32_t kVersion = 0xA793;

// A type may appear only once in the directory; the writer leaves out its own stream when the
// caller supplies one of the same type.
enum StreamType : uint32_t {
  kThreadListStream = 3,
  kModuleListStream = 4,
  kMemoryListStream = 5,
  kExceptionStream = 6,
  kSystemInfoStream = 7,
  kMemory64ListStream = 9,
  kHandleDataStream = 12,
  kMiscInfoStream = 15,
  // From here on the payload is the raw content of a /proc or /etc file, with no struct of its
  // own.
  kLinuxCpuInfoStream = 0x47670003,
  kLinuxProcStatusStream = 0x47670004,
  kLinuxLsbReleaseStream = 0x47670005,
  kLinuxCmdLineStream = 0x47670006,
  kLinuxAuxvStream = 0x47670008,
  kLinuxMapsStream = 0x47670009,
};

constexpr uint16_t kArchitectureAmd64 = 9;
constexpr uint32_t kPlatformLinux = 0x8201;
// Claims only the process id, so the times in MiscInfo stay zero without being taken as real.
constexpr uint32_t kMiscProcessIdValid = 0x1;
// First four bytes of a module's cvRecord, with the raw build id right after: a 20-byte id makes a
// 24-byte record.
constexpr uint32_t kCodeViewBuildIdSignature = 0x4270454C;
constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BD;

using cpu::kContextAmd64;
// Control, integer, segments and floating point: everything this writer fills.
using cpu::kContextAmd64Filled;

#pragma pack(push, 4)

// The rva counts from the start of the file. Both fields are 32-bit, so data described this way
// must start below 4 GiB; {0, 0} means no data.
struct LocationDescriptor {
  uint32_t dataSize;
  uint32_t rva;
};
static_assert(sizeof(LocationDescriptor) == 8);

// Sits at offset 0. Its room is reserved first and filled by FinishImage, once the stream count
// and directory position are known.
struct Header {
  uint32_t signature;
  uint32_t version;
  uint32_t numberOfStreams;
  uint32_t streamDirectoryRva;
  uint32_t checkSum;
  uint32_t timeDateStamp;
  uint64_t flags;
};
static_assert(sizeof(Header) == 32);
static_assert(offsetof(Header, flags) == 24);

struct Directory {
  uint32_t streamType;
  LocationDescriptor location;
};
static_assert(sizeof(Directory) == 12);

struct SystemInfo {
  uint16_t processorArchitecture;
  uint16_t processorLevel;
  // Model in the high byte, stepping in the low: CPUID value 0x906EA gives model 0x9E, stepping
  // 0xA, hence 0x9E0A.
  uint16_t processorRevision;
  uint8_t numberOfProcessors;
  uint8_t productType;
  uint32_t majorVersion;
  uint32_t minorVersion;
  uint32_t buildNumber;
  uint32_t platformId;
  // Points at a length-prefixed UTF-16 string, not at a LocationDescriptor.
  uint32_t csdVersionRva;
  uint16_t suiteMask;
  uint16_t reserved2;
  uint32_t vendorId[3];
  uint32_t versionInformation;
  uint32_t featureInformation;
  uint32_t amdExtendedCpuFeatures;
};
static_assert(sizeof(SystemInfo) == 56);
static_assert(offsetof(SystemInfo, platformId) == 20);
static_assert(offsetof(SystemInfo, csdVersionRva) == 24);
static_assert(offsetof(SystemInfo, vendorId) == 32);

struct MiscInfo {
  uint32_t sizeOfInfo;
  uint32_t flags1;
  uint32_t processId;
  uint32_t processCreateTime;
  uint32_t processUserTime;
  uint32_t processKernelTime;
};
static_assert(sizeof(MiscInfo) == 24);

// In the memory list these follow a 4-byte count, so three ranges take 4 + 3 * 16 = 52 bytes.
struct MemoryDescriptor {
  uint64_t startOfMemoryRange;
  LocationDescriptor memory;
};
static_assert(sizeof(MemoryDescriptor) == 16);

// Has no position of its own: a range starts at baseRva plus the sizes before it. With base 0x5000
// and a first range of 0x2000 bytes, the second is at 0x7000. Unreadable pages must therefore
// still take up their space.
struct Memory64Descriptor {
  uint64_t startOfMemoryRange;
  uint64_t dataSize;
};
static_assert(sizeof(Memory64Descriptor) == 16);

struct Memory64ListHeader {
  uint64_t numberOfMemoryRanges;
  uint64_t baseRva;
};
static_assert(sizeof(Memory64ListHeader) == 16);

struct Thread {
  uint32_t threadId;
  uint32_t suspendCount;
  uint32_t priorityClass;
  uint32_t priority;
  // Carries the thread's fs_base.
  uint64_t teb;
  // Points into the full memory or at a copied range; its size stays zero when no stack bytes were
  // kept.
  MemoryDescriptor stack;
  LocationDescriptor threadContext;
};
static_assert(sizeof(Thread) == 48);
static_assert(offsetof(Thread, stack) == 24);
static_assert(offsetof(Thread, threadContext) == 40);

struct FixedFileInfo {
  uint32_t signature;
  uint32_t strucVersion;
  uint32_t fileVersionMs;
  uint32_t fileVersionLs;
  uint32_t productVersionMs;
  uint32_t productVersionLs;
  uint32_t fileFlagsMask;
  uint32_t fileFlags;
  uint32_t fileOs;
  uint32_t fileType;
  uint32_t fileSubtype;
  uint32_t fileDateMs;
  uint32_t fileDateLs;
};
static_assert(sizeof(FixedFileInfo) == 52);

// The 4-byte packing matters here: natural alignment would move reserved0 from 92 to 96 and grow
// the struct to 112 bytes.
struct Module {
  uint64_t baseOfImage;
  // Larger images are clamped to 0xFFFFFFFF.
  uint32_t sizeOfImage;
  uint32_t checkSum;
  uint32_t timeDateStamp;
  uint32_t moduleNameRva;
  FixedFileInfo versionInfo;
  LocationDescriptor cvRecord;
  LocationDescriptor miscRecord;
  uint64_t reserved0;
  uint64_t reserved1;
};
static_assert(sizeof(Module) == 108);
static_assert(offsetof(Module, moduleNameRva) == 20);
static_assert(offsetof(Module, versionInfo) == 24);
static_assert(offsetof(Module, cvRecord) == 76);
static_assert(offsetof(Module, reserved1) == 100);

// The exception record as the client keeps it and as the file holds it.
using cpu::ExceptionRecord;

struct ExceptionStream {
  uint32_t threadId;
  uint32_t alignment;
  ExceptionRecord exceptionRecord;
  LocationDescriptor threadContext;
};
static_assert(sizeof(ExceptionStream) == 168);
static_assert(offsetof(ExceptionStream, threadContext) == 160);

// The descriptors must follow directly, as the stream's size covers header and descriptors
// together; the names they point at lie outside it.
struct HandleDataHeader {
  uint32_t sizeOfHeader;
  uint32_t sizeOfDescriptor;
  uint32_t numberOfDescriptors;
  uint32_t reserved;
};
static_assert(sizeof(HandleDataHeader) == 16);

struct HandleDescriptor {
  uint64_t handle;
  uint32_t typeNameRva;
  uint32_t objectNameRva;
  uint32_t attributes;
  uint32_t grantedAccess;
  uint32_t handleCount;
  uint32_t pointerCount;
};
static_assert(sizeof(HandleDescriptor) == 32);

// The x86-64 CPU context.
using cpu::ContextAmd64;

#pragma pack(pop)

}  // namespace crash::minidump
