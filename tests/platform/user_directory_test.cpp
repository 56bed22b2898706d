// The per-user directory of the named objects: where it is, and which
// directories are refused because someone else could enter or replace them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/linux/names/user_directory.h"

namespace crash::platform_test {
namespace {

namespace fs = std::filesystem;

// XDG_RUNTIME_DIR of this test (private, see private_runtime_dir.cpp), restored after each case.
class UserDirectoryTest : public ::testing::Test {
 protected:
  // The mode is set by chmod because create_directory leaves it to the umask, and a case needs
  // base_ to begin as an acceptable runtime directory. XDG_RUNTIME_DIR must already be set, since
  // a null pointer cannot be assigned to runtime_.
  void SetUp() override {
    runtime_ = std::getenv("XDG_RUNTIME_DIR");
    base_ = runtime_ + "/case";
    fs::create_directory(base_);
    ::chmod(base_.c_str(), 0700);
  }
  void TearDown() override {
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    fs::remove_all(base_);
  }
  std::string runtime_;
  std::string base_;
};

// Uses the effective uid, so uid 1000 gives /tmp/crashdump-1000.
std::string TmpDirectory() { return "/tmp/crashdump-" + std::to_string(::geteuid()); }

TEST_F(UserDirectoryTest, RuntimeDirectoryOfOursHoldsItCreatedPrivateWhateverTheUmask) {
  ::setenv("XDG_RUNTIME_DIR", base_.c_str(), 1);
  // This umask also masks the owner's write bit: a plain mkdir with 0700 would end as 0500.
  // Finding 0700 below therefore shows that the mode does not depend on the umask. The umask
  // belongs to the whole process, so it is put back before any assertion can leave the test.
  const mode_t previous = ::umask(0277);
  std::string error;
  const std::string directory = names::PrepareUserDirectory(&error);
  ::umask(previous);
  EXPECT_EQ(directory, base_ + "/crashdump") << error;
  struct stat info {};
  // lstat does not follow links, so the mode checked is that of the entry itself.
  ASSERT_EQ(::lstat(directory.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(names::PrepareUserDirectory(&error), directory);  // found again as it is
}

TEST_F(UserDirectoryTest, WithoutAUsableRuntimeDirectoryItIsInTmp) {
  ::chmod(base_.c_str(), 0755);
  // The last value exists and is ours, but the chmod above opened it to others with 0755, which
  // makes it as unusable as a missing one.
  for (const char* runtime : {"", "relative/path", "/nonexistent-runtime-dir", base_.c_str()}) {
    SCOPED_TRACE(runtime);
    ::setenv("XDG_RUNTIME_DIR", runtime, 1);
    std::string error;
    EXPECT_EQ(names::PrepareUserDirectory(&error), TmpDirectory()) << error;
  }
  ::unsetenv("XDG_RUNTIME_DIR");
  // The error pointer is optional.
  EXPECT_EQ(names::PrepareUserDirectory(nullptr), TmpDirectory());
}

// `make` puts the unacceptable entry at the path, and `reason` is text the error message must
// contain.
struct Refusal {
  const char* name;
  std::function<void(const std::string& path)> make;
  const char* reason;
};

TEST_F(UserDirectoryTest, ADirectoryOthersCouldEnterOrReplaceIsRefused) {
  const Refusal cases[] = {
      {"open to others", [](const std::string& p) { fs::create_directory(p), ::chmod(p.c_str(), 0755); }, "mode 0755"},
      {"open to the group", [](const std::string& p) { fs::create_directory(p), ::chmod(p.c_str(), 0770); }, "mode 0770"},
      {"a symbolic link to a private directory",
       [this](const std::string& p) {
         // The target is private and ours, so the link itself is the only ground for refusal.
         fs::create_directory(base_ + "/elsewhere");
         ::chmod((base_ + "/elsewhere").c_str(), 0700);
         fs::create_directory_symlink(base_ + "/elsewhere", p);
       },
       "a symbolic link"},
      {"a file", [](const std::string& p) { ::close(::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)); },
       "not a directory"},
      {"another user's",
       [](const std::string& p) {
         fs::create_directory(p);
         ::chmod(p.c_str(), 0700);
         if (::chown(p.c_str(), 4242, 4242) != 0) ::chmod(p.c_str(), 0705);  // not root: refused for its mode
       },
       ::geteuid() == 0 ? "owned by uid 4242" : "mode 0705"},
  };
  ::setenv("XDG_RUNTIME_DIR", base_.c_str(), 1);
  // The runtime directory is usable here, so a bad entry inside it gives an empty result and not
  // the fallback in /tmp.
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = base_ + "/crashdump";
    c.make(path);
    std::string error;
    EXPECT_EQ(names::PrepareUserDirectory(&error), "");
    EXPECT_NE(error.find(path + " is refused"), std::string::npos) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // The next case needs the path free. For the link this removes only the link; its target goes
    // with base_ in TearDown.
    fs::remove_all(path);
  }
}

TEST(ObjectNames, APipeOrObjectNameIsOneFileNameInTheDirectory) {
  EXPECT_EQ(names::PipeFileName("\\\\.\\pipe\\crashdump\\crash_handler_server"), "crash_handler_server");
  EXPECT_EQ(names::PipeFileName("\\\\.\\pipe\\other"), "other");
  EXPECT_EQ(names::MutexFileName("{5676532A-6F70-460D-A1F0-81D6E68F046A}"),
            "{5676532A-6F70-460D-A1F0-81D6E68F046A}.lock");
  EXPECT_EQ(names::ObjectFileName("out_of_process_init_success"), "out_of_process_init_success");
  // The last entry is the control: valid behind the pipe prefix, yet refused without it like the
  // others.
  for (const char* refused : {"", ".", "..", "a/b", "a\\b", "crash_handler_server"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(names::PipeFileName(std::string("\\\\.\\pipe\\crashdump\\") + refused).empty(),
              std::string(refused) != "crash_handler_server");
    EXPECT_EQ(names::PipeFileName(refused), "");
  }
  // The name is judged before the suffix is added, otherwise the result would be "...lock".
  EXPECT_EQ(names::MutexFileName(".."), "");
}

}  // namespace
}  // namespace crash::platform_test
