// Whole report jobs against the real receiver, each run in a child process of
// its own (so that a job that hangs is seen, and a small file system can be
// mounted for it), and each checked by what is left on disk afterwards: a
// listed file that did not travel in a stored archive is never gone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "report_fixture.h"

namespace crash::testing {
namespace {

using Items = std::map<std::string, std::string>;

// A folder that is nearly full while the job runs: a small tmpfs in a private
// mount namespace, or, where mounting is not allowed, a file-size limit on the
// process that writes there.
enum class Full { Nothing, ArchiveFolder, StoreFolder };
constexpr size_t kSmallFileSystem = 64 * 1024;
constexpr size_t kDumpSize = 300 * 1024;  // poorly compressible: its archive never fits

// A listening socket that stands for an RTSP service: any connection the job
// makes waits in its backlog and is counted afterwards. No thread serves it,
// because the job runs in a forked child and a thread alive at the fork could
// hold a lock the child then waits on for ever.
class RtspListener {
 public:
  RtspListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
  }
  ~RtspListener() { ::close(fd_); }
  int port() const { return port_; }
  // The connections made so far, taken from the backlog.
  int connections() {
    for (int client; (client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      ::close(client);
      ++connections_;
    }
    return connections_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  int connections_ = 0;
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

struct LossCase;

class NothingLost : public ReportFixture, public ::testing::WithParamInterface<LossCase> {
 public:
  // The table's arrangements and checks work on the fixture.
  using ReportFixture::dir;
  using ReportFixture::os;

  void SetUp() override {
    ReportFixture::SetUp();
    store = dir / "received";
    migrate = dir / "migrated";
    ASSERT_EQ(::mkdir(store.c_str(), 0755), 0);
    // A fixed local time names the archive before the job runs.
    fixedTime.tm_year = 121;
    fixedTime.tm_mon = 2;
    fixedTime.tm_mday = 5;
    fixedTime.tm_wday = 5;
    os.onGetLocalTimeNow = [this](std::tm* t) {
      *t = fixedTime;
      return TRUE;
    };
    archiveName = N(FormatTimeText(fixedTime)) + ".zip";
    List(dir / "win-1.dmp", Pattern(kDumpSize, 21));
    List(dir / "app.log", "app log");
    items = {{"url", ""}, {"logFilePath", dir / "app.log"}, {"debug", dir / "job.log"}};
  }

  // A regular file the job lists, with the bytes it must keep.
  void List(const std::string& path, const std::string& bytes) {
    WriteBytes(path, bytes);
    listed[path] = bytes;
  }
  // A listed path that is not a regular file.
  void ListOther(const std::string& path) {
    items["logFilePath2"] = path;
    others.push_back(path);
  }

  struct ChildOutcome {
    bool ended = false;
    bool result = false;
    bool smallFileSystem = false;  // a tmpfs, not a file-size limit
    std::vector<std::string> archiveFolder;
    std::vector<std::string> storeFolder;
  };

  // Runs the whole job in a child process and tells what it left.
  ChildOutcome RunJob(const std::string& dumpPath, int status, Full full) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(RunJobInChild(dumpPath, status, full));
    ChildOutcome outcome;
    // A generous bound that only a job that never ends reaches.
    int childStatus = 0;
    for (int i = 0; i < 600 && !outcome.ended; ++i) {
      outcome.ended = ::waitpid(child, &childStatus, WNOHANG) == child;
      if (!outcome.ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!outcome.ended) {
      ::kill(-child, SIGKILL);  // the job and the receiver it started
      ::waitpid(child, &childStatus, 0);
      return outcome;
    }
    EXPECT_TRUE(WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0) << "child status " << childStatus;
    std::istringstream lines(ReadBytes(dir / "child.out").value_or(""));
    std::string key, value;
    while (lines >> key) {
      std::getline(lines >> std::ws, value);
      if (key == "result") outcome.result = value == "1";
      if (key == "tmpfs") outcome.smallFileSystem = value == "1";
      if (key == "archive-folder") outcome.archiveFolder.push_back(value);
      if (key == "store-folder") outcome.storeFolder.push_back(value);
    }
    return outcome;
  }

  std::string Log() const { return ReadBytes(dir / "job.log").value_or("<no log>"); }

  // Every listed file that is not in the stored archive with the bytes it had
  // is still where it was, or in the migration folder, with those bytes; every
  // listed path that is not a regular file is still there as it was.
  void ExpectNothingLost(const std::map<std::string, uint32_t>& delivered) {
    for (const auto& [path, bytes] : listed) {
      SCOPED_TRACE(path);
      const std::string name = path.substr(path.rfind('/') + 1);
      const auto sent = delivered.find(name);
      if (sent != delivered.end() && sent->second == Crc32(bytes)) continue;
      bool kept = ReadBytes(path) == bytes;
      const std::string stem = name.substr(0, name.rfind('.'));
      for (const std::string& moved : ListDir(migrate)) {
        kept = kept || (moved.rfind(stem, 0) == 0 && ReadBytes(migrate + "/" + moved) == bytes);
      }
      EXPECT_TRUE(kept) << "lost although it did not travel";
    }
    for (const auto& [path, mode] : otherModes) {
      EXPECT_EQ(ModeOf(path), mode) << path;
    }
  }

  // The stored archive's entries, by name, with their CRCs.
  std::map<std::string, uint32_t> Delivered() {
    std::map<std::string, uint32_t> entries;
    if (!Exists(store + "/report-1.zip")) return entries;
    const ZipListing listing = InspectZip(store + "/report-1.zip");
    EXPECT_TRUE(listing.readable) << listing.output;
    for (const ZipEntry& e : listing.entries) entries[e.name] = e.crc;
    return entries;
  }

  void RememberOthers() {
    for (const std::string& path : others) otherModes[path] = ModeOf(path);
  }

  TempDir outside;  // a place that no job touches
  std::string store;
  std::string migrate;
  std::tm fixedTime{};
  std::string archiveName;
  Items items;
  std::map<std::string, std::string> listed;
  std::vector<std::string> others;
  std::map<std::string, mode_t> otherModes;
  std::string url;          // empty: the receiver's
  std::string credentials;  // "user:password@" in the receiver's URL
  std::string skipReason;

 private:
  // Returns 0 once it has written what it found to child.out.
  int RunJobInChild(const std::string& dumpPath, int status, Full full) {
    ::setpgid(0, 0);
    std::signal(SIGXFSZ, SIG_IGN);
    // The job's own lines on standard output are not looked at here.
    const int out = ::open((dir / "child.stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) return 1;
    const std::string smallFolder = full == Full::ArchiveFolder ? ExeDir() : store;
    const bool mounted = full != Full::Nothing && MountSmallFileSystem(smallFolder);
    std::ofstream report(dir / "child.out");
    report << "tmpfs " << (mounted ? 1 : 0) << "\n";
    rlimit unlimited{};
    ::getrlimit(RLIMIT_FSIZE, &unlimited);
    const rlimit small{kSmallFileSystem, unlimited.rlim_max};
    {
      if (full == Full::StoreFolder && !mounted) ::setrlimit(RLIMIT_FSIZE, &small);
      Receiver receiver(store, {"--status", std::to_string(status)});
      ::setrlimit(RLIMIT_FSIZE, &unlimited);
      if (full == Full::ArchiveFolder && !mounted) ::setrlimit(RLIMIT_FSIZE, &small);
      Items jobItems = items;
      jobItems["url"] = url.empty() ? "http://" + credentials + receiver.Url().substr(7) : url;
      bool result = false;
      {
        auto job = MakeJob(dumpPath, jobItems);
        result = job->Run();
      }
      ::setrlimit(RLIMIT_FSIZE, &unlimited);
      std::fflush(stdout);
      report << "result " << (result ? 1 : 0) << "\n";
      for (const std::string& name : ListDir(ExeDir())) report << "archive-folder " << name << "\n";
      for (const std::string& name : ListDir(store)) report << "store-folder " << name << "\n";
    }
    report.close();
    return report ? 0 : 1;
  }

  static bool MountSmallFileSystem(const std::string& folder) {
    const std::string options = "size=" + std::to_string(kSmallFileSystem) + ",mode=0755";
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("report-test", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
};

struct LossCase {
  const char* name;
  int status = 200;
  bool migration = false;
  Full full = Full::Nothing;
  bool emptyDumpPath = false;
  std::function<void(NothingLost&)> arrange = nullptr;
  std::function<void(NothingLost&, const NothingLost::ChildOutcome&)> check;
};

// Test names and failure messages show the case by its name.
void PrintTo(const LossCase& c, std::ostream* out) { *out << c.name; }

std::string WarningFor(const std::string& path) {
  return "Warning: zip file failed, file not find ,path: " + path + "\n";
}

// Delivered: the stored archive holds the dump and the application's log;
// both are deleted, while the path that could not be packed stays.
void ExpectDeliveredBesides(NothingLost& t, const NothingLost::ChildOutcome& outcome, const std::string& leftOut) {
  EXPECT_TRUE(outcome.result);
  EXPECT_NE(t.Log().find(WarningFor(leftOut)), std::string::npos) << t.Log();
  const auto delivered = t.Delivered();
  EXPECT_EQ(delivered.size(), 2u);
  EXPECT_FALSE(Exists(t.dir / "win-1.dmp"));
  EXPECT_FALSE(Exists(t.dir / "app.log"));
}

const LossCase kCases[] = {
    {.name = "FullDiskWhilePacking",
     .full = Full::ArchiveFolder,
     .check =
         [](NothingLost& t, const NothingLost::ChildOutcome& outcome) {
           EXPECT_FALSE(outcome.result);
           EXPECT_NE(t.Log().find("Error:error in writing " + t.dir / "win-1.dmp" + " in the zipfile\n"),
                     std::string::npos)
               << t.Log();
           EXPECT_EQ(t.Log().find("Begin to send"), std::string::npos) << t.Log();
           EXPECT_TRUE(outcome.archiveFolder.empty());  // the broken archive is gone
           EXPECT_TRUE(ListDir(t.store).empty());
         }},
    {.name = "FullDiskWhilePackingWithMigration",
     .migration = true,
     .full = Full::ArchiveFolder,
     .check =
         [](NothingLost& t, const NothingLost::ChildOutcome& outcome) {
           EXPECT_FALSE(outcome.result);
           EXPECT_TRUE(ListDir(t.store).empty());
           EXPECT_EQ(ListDir(t.migrate), (std::vector<std::string>{"app.log", "win-1.dmp"}));
           EXPECT_TRUE(outcome.archiveFolder.empty());
         }},
    {.name = "LogThatCannotBeOpened",
     .arrange =
         [](NothingLost& t) {
           t.List(t.dir / "locked.log", "locked lines");
           t.items["logFilePath2"] = t.dir / "locked.log";
           // Held open elsewhere, as Windows reports a locked file.
           t.os.on_wfopen = [&t](const WCHAR* name, const WCHAR* mode) -> std::FILE* {
             if (N(name) != t.dir / "locked.log") return t.os.real()._wfopen(name, mode);
             t.os.real().SetLastError(ERROR_SHARING_VIOLATION);
             return nullptr;
           };
         },
     .check = [](NothingLost& t,
                 const NothingLost::ChildOutcome& outcome) { ExpectDeliveredBesides(t, outcome, t.dir / "locked.log"); }},
    {.name = "LogThatCannotBeReadToTheEnd",
     .migration = true,
     .arrange =
         [](NothingLost& t) {
           t.List(t.dir / "broken.log", Pattern(40000, 3));
           t.items["logFilePath2"] = t.dir / "broken.log";
           // The copy gets a stream whose reads fail: one on a directory.
           auto opens = std::make_shared<int>(0);
           t.os.on_wfopen = [&t, opens](const WCHAR* name, const WCHAR* mode) -> std::FILE* {
             if (N(name) == t.dir / "broken.log" && ++*opens == 2) return std::fopen(t.dir.path().c_str(), "rb");
             return t.os.real()._wfopen(name, mode);
           };
         },
     .check =
         [](NothingLost& t, const NothingLost::ChildOutcome& outcome) {
           EXPECT_TRUE(outcome.result);
           EXPECT_NE(t.Log().find("Error:error in reading " + t.dir / "broken.log" + "\n"), std::string::npos)
               << t.Log();
           EXPECT_FALSE(Exists(t.dir / "win-1.dmp"));
           // Not delivered in full: moved with the archive instead of deleted.
           EXPECT_EQ(ListDir(t.migrate), (std::vector<std::string>{t.archiveName, "broken.log"}));
         }},
    {.name = "FifoAsLogFile",
     .arrange = [](NothingLost& t) {
       ASSERT_EQ(::mkfifo((t.dir / "fifo.log").c_str(), 0600), 0);
       t.ListOther(t.dir / "fifo.log");
     },
     .check = [](NothingLost& t,
                 const NothingLost::ChildOutcome& outcome) { ExpectDeliveredBesides(t, outcome, t.dir / "fifo.log"); }},
    {.name = "DeviceNodeAsLogFile",
     .arrange = [](NothingLost& t) {
       // An endless source of bytes: /dev/zero's numbers.
       if (::mknod((t.dir / "zero.log").c_str(), S_IFCHR | 0600, makedev(1, 5)) != 0) {
         t.skipReason = "device nodes cannot be made here";
       }
       t.ListOther(t.dir / "zero.log");
     },
     .check = [](NothingLost& t,
                 const NothingLost::ChildOutcome& outcome) { ExpectDeliveredBesides(t, outcome, t.dir / "zero.log"); }},
    {.name = "DirectoryAsLogFile",
     .arrange = [](NothingLost& t) {
       ASSERT_EQ(::mkdir((t.dir / "logs").c_str(), 0755), 0);
       t.List(t.dir / "logs/inside.log", "inside");
       t.ListOther(t.dir / "logs");
     },
     .check = [](NothingLost& t,
                 const NothingLost::ChildOutcome& outcome) { ExpectDeliveredBesides(t, outcome, t.dir / "logs"); }},
    {.name = "DanglingSymlinkAsLogFile",
     .arrange = [](NothingLost& t) {
       ASSERT_EQ(::symlink((t.dir / "nowhere.log").c_str(), (t.dir / "link.log").c_str()), 0);
       t.ListOther(t.dir / "link.log");
     },
     .check = [](NothingLost& t,
                 const NothingLost::ChildOutcome& outcome) { ExpectDeliveredBesides(t, outcome, t.dir / "link.log"); }},
    {.name = "ReceiverThatCannotStore",
     .full = Full::StoreFolder,
     .check =
         [](NothingLost& t, const NothingLost::ChildOutcome& outcome) {
           EXPECT_FALSE(outcome.result);
           EXPECT_NE(t.Log().find("Error: dump file upload failed, response_code:500\n"), std::string::npos)
               << t.Log();
           EXPECT_TRUE(outcome.storeFolder.empty());  // nothing half-written left either
           EXPECT_TRUE(outcome.archiveFolder.empty());
         }},
    {.name = "MigrationFolderWithTheSameNames",
     .status = 500,
     .migration = true,
     .arrange =
         [](NothingLost& t) {
           ASSERT_EQ(::mkdir(t.migrate.c_str(), 0755), 0);
           for (const char* name : {"win-1.dmp", "app.log", "app-1.log"}) WriteBytes(t.migrate + "/" + name, name);
           WriteBytes(t.migrate + "/" + t.archiveName, "earlier archive");
           ASSERT_EQ(::mkdir((t.dir / "other").c_str(), 0755), 0);
           t.List(t.dir / "other/app.log", "other app log");
           t.items["logFilePath2"] = t.dir / "other/app.log";
           // Credentials never reach the log in the clear.
           t.credentials = "user:secret@";
         },
     .check =
         [](NothingLost& t, const NothingLost::ChildOutcome& outcome) {
           EXPECT_FALSE(outcome.result);
           const std::string stem = t.archiveName.substr(0, t.archiveName.size() - 4);
           EXPECT_EQ(ListDir(t.migrate), (std::vector<std::string>{stem + "-1.zip", t.archiveName, "app-1.log",
                                                                   "app-2.log", "app-3.log", "app.log", "win-1-1.dmp",
                                                                   "win-1.dmp"}));
           for (const char* name : {"win-1.dmp", "app.log", "app-1.log"}) {
             EXPECT_EQ(ReadBytes(t.migrate + "/" + name), name);
           }
           EXPECT_EQ(ReadBytes(t.migrate + "/" + t.archiveName), "earlier archive");
           EXPECT_TRUE(InspectZip(t.migrate + "/" + stem + "-1.zip").readable);
           EXPECT_EQ(t.Log().find("secret"), std::string::npos) << t.Log();
           EXPECT_NE(t.Log().find("Error: url: http://***@127.0.0.1:"), std::string::npos) << t.Log();
         }},
    {.name = "RtspUrl",
     .arrange = [](NothingLost& t) { t.url = "rtsp"; },
     .check =
         [](NothingLost& t, const NothingLost::ChildOutcome& outcome) {
           EXPECT_FALSE(outcome.result);
           EXPECT_NE(t.Log().find("urlRetCode:" + std::to_string(CURLE_UNSUPPORTED_PROTOCOL) + "\nError: url: rtsp://"),
                     std::string::npos)
               << t.Log();
         }},
    {.name = "FileUrl",
     .arrange =
         [](NothingLost& t) {
           WriteBytes(t.outside / "target", "untouched");
           t.url = "file://" + t.outside / "target";
         },
     .check =
         [](NothingLost& t, const NothingLost::ChildOutcome& outcome) {
           EXPECT_FALSE(outcome.result);
           EXPECT_NE(t.Log().find("urlRetCode:" + std::to_string(CURLE_UNSUPPORTED_PROTOCOL) + "\n"),
                     std::string::npos)
               << t.Log();
           EXPECT_EQ(ReadBytes(t.outside / "target"), "untouched");
         }},
    {.name = "EveryCreatedFileIsTheOwnersAlone",
     .status = 500,
     .migration = true,
     .emptyDumpPath = true,
     .check =
         [](NothingLost& t, const NothingLost::ChildOutcome& outcome) {
           EXPECT_FALSE(outcome.result);
           const std::string stem = t.archiveName.substr(0, t.archiveName.size() - 4);
           EXPECT_EQ(ListDir(t.migrate), (std::vector<std::string>{stem + ".dmp", t.archiveName, "app.log"}));
           // The context file, the archive, the log, and the receiver's copy.
           for (const std::string& path : {t.migrate + "/" + stem + ".dmp", t.migrate + "/" + t.archiveName,
                                           t.dir / "job.log", t.store + "/report-1.zip", t.store + "/report-1.headers"}) {
             EXPECT_EQ(ModeOf(path) & 07777, 0600u) << path;
           }
         }},
};

TEST_P(NothingLost, ListedFilesThatDidNotTravelStay) {
  const LossCase& c = GetParam();
  if (c.migration) items["logMigrateDir"] = migrate;
  if (c.arrange) c.arrange(*this);
  if (!skipReason.empty()) GTEST_SKIP() << skipReason;
  // "rtsp" stands for a listener that answers every request with "RTSP/1.0 200".
  std::unique_ptr<RtspListener> rtsp;
  if (url == "rtsp") {
    rtsp = std::make_unique<RtspListener>();
    url = "rtsp://127.0.0.1:" + std::to_string(rtsp->port()) + "/crash/report";
  }
  RememberOthers();
  std::string dumpPath = dir / "win-1.dmp";
  if (c.emptyDumpPath) {
    dumpPath.clear();
    listed.erase(dir / "win-1.dmp");
  }

  const ChildOutcome outcome = RunJob(dumpPath, c.status, c.full);
  ASSERT_TRUE(outcome.ended) << "the job did not end";
  if (c.full != Full::Nothing && !outcome.smallFileSystem) {
    std::printf("(mounting is not allowed here: a file-size limit stands in for the full disk)\n");
  }
  ExpectNothingLost(Delivered());
  c.check(*this, outcome);
  if (rtsp) {
    EXPECT_EQ(rtsp->connections(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Jobs, NothingLost, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace crash::testing
