// Linked into every test program whose processes use named objects: before
// the tests, XDG_RUNTIME_DIR becomes a fresh private directory (mode 0700), so
// the per-user directory of the names is the test process's own and servers
// of other tests or other people never meet it. XDG_STATE_HOME lies inside it
// as well: the files a server keeps for its user (pending reports, dumps of a
// folder it may not write) never reach the home of whoever runs the tests.
// Child processes inherit both.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

class PrivateRuntimeDirectory : public ::testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/crt-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern)) << "cannot make a private runtime directory";
    path_ = pattern;
    ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
    ::setenv("XDG_STATE_HOME", (path_ + "/state").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }

 private:
  std::string path_;
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new PrivateRuntimeDirectory);

}  // namespace
