// The memory and disk operations of the Linux layer against the real machine,
// and, where this machine's mounts cannot show a case, in a private mount
// namespace of a child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "context/crash_context.h"
#include "platform/linux/system_figures.h"
#include "platform/os.h"
#include "platform/utf.h"

namespace crash {
namespace {

// Compares the memory and disk calls of SystemOs() with what the kernel itself reports through
// /proc/meminfo, /proc/self/mountinfo and statvfs. Cases that need special mounts run in a forked
// child with a private mount namespace, which hands its result back as an exit code or as text
// through a pipe, and the parent skips the test where mounting is refused. The last tests feed
// fixed lines and file system names to the parsing and classifying functions, so they do not
// depend on the machine.
uint64_t MeminfoBytes(const std::string& name) {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1)) * 1024;
  }
  return 0;
}

// Uses the two-call protocol: the first call returns the size needed with the final NUL, the
// second returns the length without it. For "/" and "/boot" the entries take 2 and 6 characters,
// so needed is 9 and got is 8; the loop starts entries at 0 and 2 and stops at 8.
std::vector<std::string> DriveList(Os& os) {
  const DWORD needed = os.GetLogicalDriveStringsW(0, nullptr);
  // The filler is not zero, so a final NUL that was never written shows up in the check below.
  std::vector<WCHAR> buffer(needed + 1, 0xFFFF);
  const DWORD got = os.GetLogicalDriveStringsW(needed, buffer.data());
  EXPECT_EQ(got + 1, needed);
  EXPECT_EQ(buffer[got], 0);  // the final NUL
  std::vector<std::string> drives;
  for (size_t start = 0; start < got;) {
    std::u16string entry(buffer.data() + start);
    drives.push_back(Utf16ToUtf8(entry));
    start += entry.size() + 1;
  }
  return drives;
}

bool IsMountedAs(const std::string& mountPoint, const std::string& fsType) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  bool found = false;
  while (std::getline(in, line)) {
    linux_impl::MountEntry entry;
    // There is no early return because a mount point can be listed several times; the last
    // matching line decides, as a later mount covers the earlier ones.
    if (linux_impl::ParseMountInfoLine(line, entry) && entry.mountPoint == mountPoint) found = entry.fsType == fsType;
  }
  return found;
}

TEST(SystemMemory, MachineFiguresComeFromMeminfo) {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  ASSERT_TRUE(SystemOs().GlobalMemoryStatusEx(&status));
  EXPECT_EQ(status.ullTotalPhys, MeminfoBytes("MemTotal"));
  EXPECT_GT(status.ullAvailPhys, 0u);
  EXPECT_LE(status.ullAvailPhys, status.ullTotalPhys);
  EXPECT_LE(status.dwMemoryLoad, 100u);
  // Load is the used share of the total.
  const uint64_t used = status.ullTotalPhys - status.ullAvailPhys;
  // Both figures come from the same query, so memory use changing meanwhile cannot disturb the
  // comparison. The division rounds down: 3 used of 8 gives 37, not 37.5.
  EXPECT_EQ(status.dwMemoryLoad, used * 100 / status.ullTotalPhys);
}

TEST(SystemMemory, MachineQueryRefusesAWrongLength) {
  MEMORYSTATUSEX status{};
  status.dwLength = 40;
  EXPECT_FALSE(SystemOs().GlobalMemoryStatusEx(&status));
  EXPECT_EQ(SystemOs().GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(SystemMemory, ProcessQueryRefusesBadHandleAndShortRecord) {
  Os& os = SystemOs();
  PROCESS_MEMORY_COUNTERS counters{};
  // The address of a local variable is a readable pointer but no handle that the layer gave out,
  // so it has to be recognised as foreign.
  int notAHandle = 0;
  EXPECT_FALSE(os.GetProcessMemoryInfo(&notAHandle, &counters, sizeof counters));
  EXPECT_EQ(os.GetLastError(), ERROR_INVALID_HANDLE);
  // INVALID_HANDLE_VALUE has the same value as the Windows pseudo handle for the current process
  // and is accepted as such, which leaves the short size as the only reason to refuse.
  EXPECT_FALSE(os.GetProcessMemoryInfo(INVALID_HANDLE_VALUE, &counters, 40 - 1));
  EXPECT_EQ(os.GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(SystemMemory, PeakWorkingSetOfThisProcessFollowsItsUse) {
  Os& os = SystemOs();
  PROCESS_MEMORY_COUNTERS before{};
  ASSERT_TRUE(os.GetProcessMemoryInfo(INVALID_HANDLE_VALUE, &before, sizeof before));
  // Touch 64 MB more than the peak so far: the peak must follow.
  std::vector<char> block(64 << 20);
  // One write for each 4096 bytes touches every page of the block, 16384 writes in all where pages
  // are 4 KiB.
  for (size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>(i);
  PROCESS_MEMORY_COUNTERS after{};
  ASSERT_TRUE(os.GetProcessMemoryInfo(INVALID_HANDLE_VALUE, &after, sizeof after));
  EXPECT_GE(after.PeakWorkingSetSize, before.PeakWorkingSetSize);
  // The margin is 60 MB rather than the full 64, which leaves room for pages that the process
  // gives back between the two queries.
  EXPECT_GE(after.PeakWorkingSetSize, before.WorkingSetSize + (60u << 20));
  EXPECT_GE(after.PeakWorkingSetSize, after.WorkingSetSize);
  // Reading the block after the second query keeps it in use until then. The low byte of 4096 is
  // 0, so that is the value compared.
  EXPECT_EQ(block[4096], static_cast<char>(4096));
}

TEST(SystemDisks, DriveListFollowsWindowsLengthRules) {
  Os& os = SystemOs();
  const DWORD needed = os.GetLogicalDriveStringsW(0, nullptr);
  // The shortest list with a drive in it is "/", its NUL and the final NUL, which makes 3
  // characters.
  ASSERT_GT(needed, 2u);
  // One character too few: the call must return the needed size again, not a shortened list.
  std::vector<WCHAR> small(needed - 1, 0x7777);
  EXPECT_EQ(os.GetLogicalDriveStringsW(needed - 1, small.data()), needed);
  EXPECT_EQ(small[0], 0x7777);  // untouched when it does not fit
}

TEST(SystemDisks, DriveListHoldsRealFileSystemsOnce) {
  const auto drives = DriveList(SystemOs());
  ASSERT_FALSE(drives.empty());
  std::set<std::string> seen;
  for (const auto& d : drives) {
    EXPECT_TRUE(seen.insert(d).second) << d << " listed twice";
    // rfind with position 0 can only match at the start, so this is a prefix test; a result of 0
    // would mean that the path begins with "/proc".
    EXPECT_NE(d.rfind("/proc", 0), 0u) << d;
    EXPECT_NE(d.rfind("/sys", 0), 0u) << d;
    EXPECT_NE(d, "/dev/pts");
    EXPECT_NE(d, "/dev");  // devtmpfs
    EXPECT_TRUE(std::filesystem::is_directory(d)) << d;
  }
  EXPECT_TRUE(seen.count("/"));
}

TEST(SystemDisks, DriveTypes) {
  Os& os = SystemOs();
  EXPECT_EQ(os.GetDriveTypeW(u"/"), DRIVE_FIXED);
  EXPECT_EQ(os.GetDriveTypeW(u"/proc"), DRIVE_UNKNOWN);
  // This directory exists but nothing is mounted on it, and the expected answer is the same as for
  // a path that does not exist.
  const std::string plainDir = std::filesystem::temp_directory_path() / "cc-not-a-mount-point";
  std::filesystem::create_directories(plainDir);
  EXPECT_EQ(os.GetDriveTypeW(Utf8ToUtf16(plainDir).c_str()), DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(os.GetDriveTypeW(u"/no/such/path"), DRIVE_NO_ROOT_DIR);
  // Not every machine has a tmpfs here, so the RAM disk case is only checked where mountinfo
  // confirms it. The second call shows that a trailing slash makes no difference.
  if (IsMountedAs("/dev/shm", "tmpfs")) {
    EXPECT_EQ(os.GetDriveTypeW(u"/dev/shm"), DRIVE_RAMDISK);
    EXPECT_EQ(os.GetDriveTypeW(u"/dev/shm/"), DRIVE_RAMDISK);
  }
}

TEST(SystemDisks, SpaceComesFromStatvfs) {
  Os& os = SystemOs();
  uint64_t freeToCaller = 0;
  uint64_t total = 0;
  uint64_t totalFree = 0;
  ASSERT_TRUE(os.GetDiskFreeSpaceExW(u"/", &freeToCaller, &total, &totalFree));
  struct statvfs fs {};
  ASSERT_EQ(::statvfs("/", &fs), 0);
  // f_blocks counts in units of f_frsize, not f_bsize. Only the total is compared exactly, because
  // free space may change between the two calls; the free figures are checked by their order
  // alone.
  EXPECT_EQ(total, uint64_t{fs.f_blocks} * fs.f_frsize);
  EXPECT_LE(freeToCaller, totalFree);
  EXPECT_LE(totalFree, total);
  // Any of the figures may be left out.
  EXPECT_TRUE(os.GetDiskFreeSpaceExW(u"/", nullptr, &total, nullptr));
  EXPECT_FALSE(os.GetDiskFreeSpaceExW(u"/no/such/path", &freeToCaller, &total, &totalFree));
  EXPECT_EQ(os.GetLastError(), ERROR_PATH_NOT_FOUND);
}

// Mounts in a private namespace of a child; the child's exit code names the
// first check that failed (0: all held, 77: mounting is not allowed here).
int CheckMountsInChild(const std::string& base) {
  if (::unshare(CLONE_NEWNS) != 0) return 77;
  // Without this, mounts made under a shared tree would spread back to the parent's namespace and
  // stay on the machine after the child has ended.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  const std::string ram = base + "/ram disk";  // a blank, escaped in mountinfo
  const std::string twice = base + "/twice";
  std::filesystem::create_directories(ram);
  std::filesystem::create_directories(twice);
  if (::mount("cc-test", ram.c_str(), "tmpfs", 0, "size=8m") != 0) return 77;
  if (::mount("cc-test", twice.c_str(), "tmpfs", 0, "size=4m") != 0) return 77;
  // This second mount on the same directory covers the first, and mountinfo then holds two lines
  // for one mount point. The drive list must merge them, and the size must be that of the upper
  // one.
  if (::mount("cc-test", twice.c_str(), "tmpfs", 0, "size=2m") != 0) return 77;

  Os& os = SystemOs();
  const auto drives = DriveList(os);
  int listedRam = 0;
  int listedTwice = 0;
  for (const auto& d : drives) {
    // A comparison adds 0 or 1, so these count how often each path is listed and catch a duplicate
    // as well as a missing entry.
    listedRam += d == ram;
    listedTwice += d == twice;
  }
  if (listedRam != 1) return 1;
  if (listedTwice != 1) return 2;
  if (os.GetDriveTypeW(Utf8ToUtf16(ram).c_str()) != DRIVE_RAMDISK) return 3;
  uint64_t freeToCaller = 0;
  uint64_t total = 0;
  uint64_t totalFree = 0;
  if (!os.GetDiskFreeSpaceExW(Utf8ToUtf16(ram).c_str(), &freeToCaller, &total, &totalFree)) return 4;
  if (total != (8u << 20)) return 5;
  // The mount seen on a mount point is the last one.
  if (!os.GetDiskFreeSpaceExW(Utf8ToUtf16(twice).c_str(), &freeToCaller, &total, &totalFree)) return 6;
  if (total != (2u << 20)) return 7;
  return 0;
}

TEST(SystemDisks, MountedFileSystemsAppearOnceWithTheirType) {
  // The process id in the name keeps test runs at the same time out of each other's directories.
  const std::string base = std::filesystem::temp_directory_path() / ("cc-mounts-" + std::to_string(::getpid()));
  std::filesystem::create_directories(base);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit ends the child without running the exit handlers and buffered output copied from the
  // parent, and keeps it from going on with the remaining tests.
  if (child == 0) ::_exit(CheckMountsInChild(base));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The mounts existed only in the child's namespace, so only plain directories are left to remove
  // here.
  std::filesystem::remove_all(base);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "mounting is not allowed here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "check " << WEXITSTATUS(status) << " failed";
}

// A FUSE file system of our own whose daemon never replies, like a dead hard
// network mount: every look at it blocks. The child mounts it in a private
// namespace, runs the disk report twice and sends the text back; its exit
// closes the FUSE descriptor, which ends the blocked looks.
void ReportWithHungMountInChild(const std::string& mountPoint, int out) {
  // This never returns, so each failed setup step below ends the child right there with "SKIP" as
  // its whole output.
  auto give = [out](const std::string& text) {
    (void)!::write(out, text.data(), text.size());
    ::_exit(0);
  };
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) give("SKIP");
  const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse < 0) give("SKIP");
  // The kernel takes the open descriptor and the type of the root node as text; rootmode is octal,
  // and 40000 marks a directory.
  const std::string options = "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=0,group_id=0";
  if (::mount("cc-hung", mountPoint.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) give("SKIP");
  std::string first;
  std::string second;
  CollectSystemDiskInfo(SystemOs(), first);
  // The second run shows that a look still blocked from the first report does not stop a later one
  // from finishing.
  CollectSystemDiskInfo(SystemOs(), second);
  give(first + "\n---\n" + second);
}

TEST(SystemDisks, AMountThatNeverAnswersIsNotReadyAndTheReportEnds) {
  const std::string base = std::filesystem::temp_directory_path() / ("cc-hung-" + std::to_string(::getpid()));
  const std::string mountPoint = base + "/hung";
  std::filesystem::create_directories(mountPoint);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    ReportWithHungMountInChild(mountPoint, fds[1]);
  }
  ::close(fds[1]);
  // A report that hangs would hang this test: it is given a minute, then ended.
  std::string text;
  // The loop ends when the child exits, since the parent has closed its own write end and read
  // then returns 0. The minute applies to each wait for data, not to the whole loop.
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::filesystem::remove_all(base);
  if (text == "SKIP") GTEST_SKIP() << "FUSE cannot be mounted here";
  const std::string notReady = "Get Disk " + mountPoint + ", type:DRIVE_UNKNOWN_TYPE, info error, disk not ready";
  const size_t split = text.find("\n---\n");
  // The separator is only sent after both reports are complete, so its absence means that the
  // child was still stuck when the wait ran out.
  ASSERT_NE(split, std::string::npos) << "the disk report did not end:\n" << text;
  // The separator is 5 characters long, so the second report begins at split + 5. Both must name
  // the hung mount and still list the root.
  for (const std::string& report : {text.substr(0, split), text.substr(split + 5)}) {
    EXPECT_EQ(report.rfind("\nSystem Disk Info:", 0), 0u) << report;
    EXPECT_NE(report.find(notReady), std::string::npos) << report;
    EXPECT_NE(report.find("\n  Disk /, type:"), std::string::npos) << "the other drives are still listed:\n" << report;
  }
}

// ---------------------------------------------------------------------------
// The tables behind the drive list and types.

TEST(MountTable, ParsesLinesWithOptionalFieldsAndEscapes) {
  linux_impl::MountEntry entry;
  // mountinfo writes special characters as three octal digits: \040 is 32, a blank, and \134 is
  // 92, a backslash. The optional fields before the lone hyphen vary in number, here two, so the
  // file system type has to be found from the hyphen.
  ASSERT_TRUE(linux_impl::ParseMountInfoLine(
      "36 35 98:0 /mnt1 /mnt/my\\040disk\\134x rw,noatime master:1 shared:7 - ext3 /dev/root rw,errors=continue",
      entry));
  EXPECT_EQ(entry.mountPoint, "/mnt/my disk\\x");
  EXPECT_EQ(entry.fsType, "ext3");
  EXPECT_EQ(entry.major, 98u);
  EXPECT_EQ(entry.minor, 0u);
  EXPECT_TRUE(linux_impl::ParseMountInfoLine("27 1 254:0 / / rw,relatime - ext4 /dev/vda rw", entry));
  EXPECT_EQ(entry.mountPoint, "/");
  // The same line as above without the hyphen: the type can no longer be located, so the line is
  // refused.
  EXPECT_FALSE(linux_impl::ParseMountInfoLine("27 1 254:0 / / rw,relatime ext4 /dev/vda rw", entry));
  EXPECT_FALSE(linux_impl::ParseMountInfoLine("", entry));
}

TEST(MountTable, PseudoFileSystemsAreNoDrives) {
  for (const char* type : {"proc", "sysfs", "cgroup", "cgroup2", "devpts", "mqueue", "debugfs", "securityfs",
                           "pstore", "bpf", "tracefs", "configfs", "fusectl", "hugetlbfs", "autofs", "binfmt_misc",
                           "devtmpfs", "nsfs"}) {
    // The mount point "/x" says nothing about the file system, so the type alone decides here.
    EXPECT_FALSE(linux_impl::IsDriveFileSystem({"/x", type, 0, 1})) << type;
  }
  for (const char* type : {"ext4", "overlay", "tmpfs", "nfs4", "iso9660", "vfat"}) {
    EXPECT_TRUE(linux_impl::IsDriveFileSystem({"/x", type, 0, 1})) << type;
  }
  // tmpfs passed as a drive above; here it is the place under /sys or /proc that rules it out.
  EXPECT_FALSE(linux_impl::IsDriveFileSystem({"/sys/fs/cgroup", "tmpfs", 0, 1}));
  EXPECT_FALSE(linux_impl::IsDriveFileSystem({"/proc/sys/fs/binfmt_misc", "tmpfs", 0, 1}));
  // "/system" begins with the letters of "/sys" but does not lie under it, so the path test must
  // respect whole components.
  EXPECT_TRUE(linux_impl::IsDriveFileSystem({"/system", "ext4", 8, 1}));
}

TEST(MountTable, DriveTypeByFileSystem) {
  struct Row {
    const char* type;
    bool removable;
    UINT expected;
  };
  // The removable flag turns vfat and exfat into removable drives, while optical file systems
  // count as CD-ROM with or without it. A name that is not known gives DRIVE_UNKNOWN rather than a
  // guess.
  const Row rows[] = {
      {"ext4", false, DRIVE_FIXED},      {"xfs", false, DRIVE_FIXED},         {"btrfs", false, DRIVE_FIXED},
      {"overlay", false, DRIVE_FIXED},   {"vfat", true, DRIVE_REMOVABLE},     {"exfat", true, DRIVE_REMOVABLE},
      {"ntfs", false, DRIVE_FIXED},      {"f2fs", false, DRIVE_FIXED},        {"nfs", false, DRIVE_REMOTE},
      {"nfs4", false, DRIVE_REMOTE},     {"cifs", false, DRIVE_REMOTE},       {"smb3", false, DRIVE_REMOTE},
      {"fuse.sshfs", false, DRIVE_REMOTE}, {"9p", false, DRIVE_REMOTE},       {"tmpfs", false, DRIVE_RAMDISK},
      {"ramfs", false, DRIVE_RAMDISK},   {"iso9660", true, DRIVE_CDROM},      {"udf", false, DRIVE_CDROM},
      {"something-new", false, DRIVE_UNKNOWN},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(linux_impl::DriveTypeForFileSystem(row.type, row.removable), row.expected) << row.type;
  }
}

}  // namespace
}  // namespace crash
