// The memory and disk sections: the real machine where it can show the point,
// the test double for drives and failures this machine cannot produce.
#include <gtest/gtest.h>

#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/dump_request_pipeline.h"
#include "context/crash_context.h"
#include "platform/testing/scripted_os.h"

namespace crash {
namespace {

using testing::ScriptedOs;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// The peak working set of this process as the kernel tells it, in MB (Linux's
// /proc; 0 where there is none).
uint64_t OwnPeakMegabytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024 >> 20;
  }
  return 0;
}

// Scripted memory figures.
void ScriptMemory(ScriptedOs& os, uint64_t peak, uint64_t avail, uint64_t total, DWORD load) {
  os.onGetProcessMemoryInfo = [peak](Handle, PROCESS_MEMORY_COUNTERS* c, DWORD size) -> BOOL {
    EXPECT_GE(size, sizeof(PROCESS_MEMORY_COUNTERS));
    c->PeakWorkingSetSize = peak;
    return TRUE;
  };
  os.onGlobalMemoryStatusEx = [avail, total, load](MEMORYSTATUSEX* s) -> BOOL {
    // Windows requires the caller to fill in the structure's size before the query, so the double
    // checks it.
    EXPECT_EQ(s->dwLength, 64u);
    s->ullAvailPhys = avail;
    s->ullTotalPhys = total;
    s->dwMemoryLoad = load;
    return TRUE;
  };
}

TEST(MemoryReport, PrintsFiguresInWholeMegabytes) {
  ScriptedOs os;
  // The peak lies one byte below 6 MB and the total 7 bytes above 24 GiB. Both are rounded down,
  // to 5 and 24576.
  ScriptMemory(os, 5 * kMiB + kMiB - 1, 300 * kMiB, 24 * kGiB + 7, 37);
  // Text already in the string must stay, because the report appends to it.
  std::string text = "before";
  GetCrashMemoryInfo(os, text, reinterpret_cast<Handle>(0x1234));
  EXPECT_EQ(text,
            "before"
            "\nSystem Memory Info:"
            "\n  Current Process Memory: 5MB"
            "\n  Remain memory: 300MB"
            "\n  Total memory: 24576MB"
            "\n  Perecnt of memory in use: 37%");
}

TEST(MemoryReport, FiguresKeepTheirLow32BitsAsSignedNumbers) {
  ScriptedOs os;
  // 2^31 MB reads as a negative number; 2^32 + 3 MB keeps only its low bits.
  // A 32-bit process's peak is a 32-bit SIZE_T: its largest is 4095 MB.
  constexpr bool kWidePeak = sizeof(SIZE_T) == 8;
  // 2^31 MB is 2^51 bytes, which needs a 64-bit SIZE_T. Shifted back to megabytes, it sets just
  // the sign bit of a 32-bit number.
  const uint64_t peak = kWidePeak ? (uint64_t{1} << 31) * kMiB : uint64_t{SIZE_MAX};
  // The total is one byte short of 1 MB and is therefore shown as 0.
  ScriptMemory(os, peak, ((uint64_t{1} << 32) + 3) * kMiB, kMiB - 1, 0);
  std::string text;
  GetCrashMemoryInfo(os, text, reinterpret_cast<Handle>(0x1234));
  EXPECT_EQ(text,
            std::string("\nSystem Memory Info:"
                        "\n  Current Process Memory: ") +
                (kWidePeak ? "-2147483648" : "4095") +
                "MB"
            "\n  Remain memory: 3MB"
            "\n  Total memory: 0MB"
            "\n  Perecnt of memory in use: 0%");
}

// The two queries are independent: when the first fails, its line becomes an error with the code,
// and the machine's figures still follow.
TEST(MemoryReport, FailedProcessQueryStillGivesMachineFigures) {
  ScriptedOs os;
  ScriptMemory(os, 0, 2 * kMiB, 4 * kMiB, 50);
  // Set after ScriptMemory, so it takes the place of the handler installed there.
  os.onGetProcessMemoryInfo = [&os](Handle, PROCESS_MEMORY_COUNTERS*, DWORD) -> BOOL {
    os.real().SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  };
  std::string text;
  GetCrashMemoryInfo(os, text, reinterpret_cast<Handle>(0x1234));
  EXPECT_EQ(text,
            "\nSystem Memory Info:"
            "\n  Get Process Memory Info error by CollectSystemMemoryInfo, error code: 5"
            "\n  Remain memory: 2MB"
            "\n  Total memory: 4MB"
            "\n  Perecnt of memory in use: 50%");
}

// The remaining, total and percentage figures come from this one query, so a single error line
// stands for all three and the process figure before it is kept.
TEST(MemoryReport, FailedMachineQueryEndsTheSection) {
  ScriptedOs os;
  ScriptMemory(os, 9 * kMiB, 0, 0, 0);
  os.onGlobalMemoryStatusEx = [&os](MEMORYSTATUSEX*) -> BOOL {
    os.real().SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  };
  std::string text;
  GetCrashMemoryInfo(os, text, reinterpret_cast<Handle>(0x1234));
  EXPECT_EQ(text,
            "\nSystem Memory Info:"
            "\n  Current Process Memory: 9MB"
            "\n  Get Total Memory Info error by CollectSystemMemoryInfo, error code: 87");
}

// The exception does not leave GetCrashMemoryInfo. Lines already written stay, and the note
// follows directly with no line break before it.
TEST(MemoryReport, ExceptionEndsTheSectionWithANote) {
  ScriptedOs os;
  ScriptMemory(os, 9 * kMiB, 0, 0, 0);
  os.onGlobalMemoryStatusEx = [](MEMORYSTATUSEX*) -> BOOL { throw std::bad_alloc(); };
  std::string text;
  GetCrashMemoryInfo(os, text, reinterpret_cast<Handle>(0x1234));
  EXPECT_EQ(text,
            "\nSystem Memory Info:"
            "\n  Current Process Memory: 9MB"
            "GetCrashMemoryInfo error \n");
}

TEST(MemoryReport, NullHandleAsksAboutTheServersOwnProcess) {
  ScriptedOs os;
  Handle asked = nullptr;
  // Notes which handle was asked about, then passes the query on to the real system so that the
  // figure is genuine.
  os.onGetProcessMemoryInfo = [&](Handle process, PROCESS_MEMORY_COUNTERS* c, DWORD size) -> BOOL {
    asked = process;
    return os.real().GetProcessMemoryInfo(process, c, size);
  };
#ifdef _WIN32
  GTEST_SKIP() << "the kernel's own figure is read from Linux's /proc";
#endif
  // The kernel's figure is taken on both sides of the report. All three values are rounded down to
  // megabytes, so the order between them still holds.
  const uint64_t before = OwnPeakMegabytes();
  std::string text;
  GetCrashMemoryInfo(os, text, nullptr);
  const uint64_t after = OwnPeakMegabytes();

  // A null handle has to be replaced before the query, with the handle for the calling process.
  EXPECT_EQ(asked, os.real().GetCurrentProcess());
  const std::string prefix = "\nSystem Memory Info:\n  Current Process Memory: ";
  ASSERT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
  // stoull stops at the M of MB, so the unit need not be cut off.
  const uint64_t shown = std::stoull(text.substr(prefix.size()));
  // The peak only grows: what was shown lies between the two looks.
  EXPECT_GE(shown, before);
  EXPECT_LE(shown, after);
  EXPECT_GT(shown, 0u);
}

// A percent sign is written twice in a format string, and a slip there would show up as two signs
// or none.
TEST(MemoryReport, RealMachineGivesOnePercentSign) {
  std::string text;
  GetCrashMemoryInfo(SystemOs(), text, nullptr);
  const std::string key = "\n  Perecnt of memory in use: ";
  const size_t at = text.find(key);
  ASSERT_NE(at, std::string::npos) << text;
  const std::string rest = text.substr(at + key.size());
  const int load = std::stoi(rest);
  EXPECT_GE(load, 0);
  EXPECT_LE(load, 100);
  // The rest runs to the end of the text, so this also proves that nothing follows the percentage
  // in the memory section.
  EXPECT_EQ(rest, std::to_string(load) + "%") << text;
  EXPECT_NE(text.find("\n  Total memory: "), std::string::npos);
}

// ---------------------------------------------------------------------------
// Disks.

struct FakeDrive {
  std::u16string root;
  UINT type;
  bool ready;
  uint64_t total;
  uint64_t freeToCaller;
};

// Scripts the drive operations to show `drives`, with Windows' length rules.
void ScriptDrives(ScriptedOs& os, const std::vector<FakeDrive>& drives) {
  std::u16string list;
  // Each root ends with its own NUL, and one more closes the list. /a and /b take 6 units, 7 with
  // the closing one.
  for (const auto& d : drives) list += d.root + u'\0';
  os.onGetLogicalDriveStringsW = [list](DWORD length, WCHAR* buffer) -> DWORD {
    if (list.empty()) return 0;
    // A missing or too small buffer gets the needed length including the closing NUL. Success
    // returns the length without it, so for the single root /a the answers are 4 and 3.
    if (!buffer || length < list.size() + 1) return static_cast<DWORD>(list.size() + 1);
    std::copy(list.begin(), list.end(), buffer);
    buffer[list.size()] = 0;
    return static_cast<DWORD>(list.size());
  };
  os.onGetDriveTypeW = [drives](const WCHAR* root) -> UINT {
    for (const auto& d : drives) {
      if (d.root == root) return d.type;
    }
    ADD_FAILURE() << "type asked for an unknown drive";
    return DRIVE_UNKNOWN;
  };
  // The free space of the whole disk is set 1 GiB above what the caller may use, so a report that
  // printed the wrong one would show a different number.
  os.onGetDiskFreeSpaceExW = [drives, &os](const WCHAR* name, uint64_t* freeToCaller, uint64_t* total,
                                           uint64_t* totalFree) -> BOOL {
    for (const auto& d : drives) {
      if (d.root != name) continue;
      if (!d.ready) {
        os.real().SetLastError(ERROR_NOT_READY);
        return FALSE;
      }
      *freeToCaller = d.freeToCaller;
      *total = d.total;
      *totalFree = d.freeToCaller + kGiB;
      return TRUE;
    }
    ADD_FAILURE() << "space asked for an unknown drive";
    return FALSE;
  };
}

// Values 2 to 6 have names of their own and 0 is the unknown type. 1 shares its text with the
// values above 6, here 7 and 99.
TEST(DiskReport, NamesEveryDriveType) {
  ScriptedOs os;
  const std::vector<FakeDrive> drives = {
      {u"/d0", 0, true, 10 * kGiB, 1 * kGiB}, {u"/d1", 1, true, 10 * kGiB, 1 * kGiB},
      {u"/d2", 2, true, 10 * kGiB, 1 * kGiB}, {u"/d3", 3, true, 10 * kGiB, 1 * kGiB},
      {u"/d4", 4, true, 10 * kGiB, 1 * kGiB}, {u"/d5", 5, true, 10 * kGiB, 1 * kGiB},
      {u"/d6", 6, true, 10 * kGiB, 1 * kGiB}, {u"/d7", 7, true, 10 * kGiB, 1 * kGiB},
      {u"/d99", 99, true, 10 * kGiB, 1 * kGiB}};
  ScriptDrives(os, drives);
  std::string text;
  CollectSystemDiskInfo(os, text);
  EXPECT_EQ(text,
            "\nSystem Disk Info:"
            "\n  Disk /d0, type:DRIVE_UNKNOWN_TYPE, total space:10GB, free space:1GB"
            "\n  Disk /d1, type:DRIVE_UNDEFINE_TYPE, total space:10GB, free space:1GB"
            "\n  Disk /d2, type:DRIVE_REMOVABLE, total space:10GB, free space:1GB"
            "\n  Disk /d3, type:DRIVE_FIXED, total space:10GB, free space:1GB"
            "\n  Disk /d4, type:DRIVE_REMOTE, total space:10GB, free space:1GB"
            "\n  Disk /d5, type:DRIVE_CDROM, total space:10GB, free space:1GB"
            "\n  Disk /d6, type:DRIVE_RAMDISK, total space:10GB, free space:1GB"
            "\n  Disk /d7, type:DRIVE_UNDEFINE_TYPE, total space:10GB, free space:1GB"
            "\n  Disk /d99, type:DRIVE_UNDEFINE_TYPE, total space:10GB, free space:1GB");
}

// A failed space query costs just that drive its figures, and the loop goes on to the next. The
// last root contains a space and must be shown whole. Its free space, one byte below 1 GiB, is
// rounded down to 0.
TEST(DiskReport, DriveNotReadyGetsItsLineAndOthersFollow) {
  ScriptedOs os;
  ScriptDrives(os, {{u"/", DRIVE_FIXED, true, 237 * kGiB + 5, 41 * kGiB},
                    {u"/media/cdrom", DRIVE_CDROM, false, 0, 0},
                    {u"/mnt/usb stick", DRIVE_REMOVABLE, true, 8 * kGiB, kGiB - 1}});
  std::string text;
  CollectSystemDiskInfo(os, text);
  EXPECT_EQ(text,
            "\nSystem Disk Info:"
            "\n  Disk /, type:DRIVE_FIXED, total space:237GB, free space:41GB"
            "\n  Get Disk /media/cdrom, type:DRIVE_CDROM, info error, disk not ready"
            "\n  Disk /mnt/usb stick, type:DRIVE_REMOVABLE, total space:8GB, free space:0GB");
}

TEST(DiskReport, HugeFiguresKeepTheirLow32Bits) {
  ScriptedOs os;
  // In GB the figures are 2^32 + 5 and 2^31. Their low 32 bits read as signed numbers are 5 and
  // -2147483648.
  ScriptDrives(os, {{u"/big", DRIVE_FIXED, true, ((uint64_t{1} << 32) + 5) * kGiB, (uint64_t{1} << 31) * kGiB}});
  std::string text;
  CollectSystemDiskInfo(os, text);
  EXPECT_EQ(text, "\nSystem Disk Info:\n  Disk /big, type:DRIVE_FIXED, total space:5GB, free space:-2147483648GB");
}

// A list length of 0 is not reported as an error: the heading is appended and no drive lines
// follow.
TEST(DiskReport, EmptyDriveListGivesTheHeadingAlone) {
  ScriptedOs os;
  ScriptDrives(os, {});
  std::string text = "x";
  CollectSystemDiskInfo(os, text);
  EXPECT_EQ(text, "x\nSystem Disk Info:");
}

TEST(DiskReport, ListThatGrowsBetweenTheTwoCallsIsFetchedAgain) {
  ScriptedOs os;
  ScriptDrives(os, {{u"/a", DRIVE_FIXED, true, kGiB, kGiB}, {u"/b", DRIVE_FIXED, true, kGiB, kGiB}});
  // A copy of the scripted handler, needed because the assignment below replaces the original
  // while the new one still calls it.
  const auto full = os.onGetLogicalDriveStringsW;
  int calls = 0;
  os.onGetLogicalDriveStringsW = [&](DWORD length, WCHAR* buffer) -> DWORD {
    // The first answer is what one drive needs; by the fetch there are two.
    if (calls++ == 0) return 4;
    return full(length, buffer);
  };
  std::string text;
  CollectSystemDiskInfo(os, text);
  EXPECT_EQ(text,
            "\nSystem Disk Info:"
            "\n  Disk /a, type:DRIVE_FIXED, total space:1GB, free space:1GB"
            "\n  Disk /b, type:DRIVE_FIXED, total space:1GB, free space:1GB");
}

// Uses the real system, whose sizes vary, so the checks stop before the figures. On Linux it also
// proves that the /proc mount is not listed as a disk.
TEST(DiskReport, RealMachineListsTheRootFileSystem) {
  std::string text;
  CollectSystemDiskInfo(SystemOs(), text);
  ASSERT_EQ(text.rfind("\nSystem Disk Info:", 0), 0u) << text;
#ifdef _WIN32
  // The root's name is shown without its trailing backslash.
  EXPECT_NE(text.find("\n  Disk C:, type:DRIVE_FIXED, total space:"), std::string::npos) << text;
#else
  EXPECT_NE(text.find("\n  Disk /, type:DRIVE_FIXED, total space:"), std::string::npos) << text;
  EXPECT_EQ(text.find("/proc"), std::string::npos) << text;
#endif
}

// Runs the whole collection with an exception thrown in its last section. The sections before it
// must survive, and the disk section's note is appended straight after the percentage.
TEST(CrashContext, DiskReportExceptionIsContained) {
  ScriptedOs os;
  ScriptMemory(os, kMiB, kMiB, kMiB, 1);
  os.onGetLogicalDriveStringsW = [](DWORD, WCHAR*) -> DWORD { throw std::bad_alloc(); };
  // Every client read fails. The record has no custom info names, so the items are not tried and
  // the first failure reported is that of the script-runtime length.
  os.onReadProcessMemory = [&os](Handle, const void*, void*, SIZE_T, SIZE_T*) -> BOOL {
    os.real().SetLastError(ERROR_PARTIAL_COPY);
    return FALSE;
  };
  ClientRecord record(nullptr, os, PipeMessage{});
  RecordCrashContext(record, CollectCrashContext(os, record));
  EXPECT_EQ(record.contextText,
            "\n get python info length error, error code:299"
            "Info: dmp type is out of process!"
            "\nSystem Memory Info:"
            "\n  Current Process Memory: 1MB"
            "\n  Remain memory: 1MB"
            "\n  Total memory: 1MB"
            "\n  Perecnt of memory in use: 1%"
            "CollectSystemDiskInfo error \n");
}

}  // namespace
}  // namespace crash
