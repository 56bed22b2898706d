// The choice of the folders a crash's files go to, from what the system says
// of the given folder; the system's own answers are tested with the layer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_places.h"
#include "platform/testing/scripted_os.h"

namespace crash::testing {
namespace {

constexpr FolderStanding kPrivate{TRUE, TRUE, FALSE, FALSE};

struct Case {
  const char* what;
  bool examined;  // false: the folder cannot be examined
  FolderStanding standing;
  bool stateAvailable;
  bool reportStays;  // the report's files stay in the server's folder
  bool dumpsStay;    // the dumps stay in the working folder
};

const std::vector<Case> kCases = {
    {"the user's private folder", true, kPrivate, true, true, true},
    {"not writable", true, {FALSE, TRUE, FALSE, FALSE}, true, false, false},
    {"someone else's, writable", true, {TRUE, FALSE, FALSE, FALSE}, true, false, true},
    {"others may write", true, {TRUE, TRUE, TRUE, FALSE}, true, false, true},
    {"a system folder the user may write (root)", true, {TRUE, TRUE, FALSE, TRUE}, true, false, false},
    {"cannot be examined", false, kPrivate, true, false, false},
    {"no state folder either", true, {FALSE, FALSE, FALSE, TRUE}, false, true, true},
};

TEST(FilePlaces, TheGivenFolderOrTheUsersStateFolder) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ScriptedOs os;
    WString examined;
    os.onGetFolderStanding = [&](const WCHAR* folder, FolderStanding* standing) -> BOOL {
      examined = folder;
      if (!c.examined) return FALSE;
      *standing = c.standing;
      return TRUE;
    };
    const WString state = WString(u"state") + kPathSeparator;
    os.onGetUserStateFolder = [&](WString* folder) -> BOOL {
      if (!c.stateAvailable) return FALSE;
      *folder = state;
      return TRUE;
    };
    const WString server = WString(u"bin") + kPathSeparator;
    EXPECT_EQ(ReportFolder(os, server), c.reportStays ? server : state);
    EXPECT_EQ(examined, server);
    // The dump folder is given, and handed back, without a final separator.
    EXPECT_EQ(DumpFolder(os, u"."), c.dumpsStay ? u"." : u"state");
    EXPECT_EQ(examined, u".");
  }
}

TEST(FilePlaces, AnUnknownServerFolderIsNeverUsed) {
  ScriptedOs os;
  int examinations = 0;
  os.onGetFolderStanding = [&](const WCHAR*, FolderStanding*) -> BOOL {
    ++examinations;
    return FALSE;
  };
  os.onGetUserStateFolder = [](WString* folder) -> BOOL {
    *folder = u"state/";
    return TRUE;
  };
  EXPECT_EQ(ReportFolder(os, u""), u"state/");
  EXPECT_EQ(examinations, 0);
}

#ifdef _WIN32
// The Windows answers, from the system itself.
TEST(FilePlaces, WindowsTellsTheUsersFoldersFromTheSystems) {
  Os& os = SystemOs();
  const std::filesystem::path own = std::filesystem::temp_directory_path() / "file-places-test";
  std::filesystem::create_directories(own);
  FolderStanding standing{};
  ASSERT_TRUE(os.GetFolderStanding(own.u16string().c_str(), &standing));
  EXPECT_TRUE(standing.writable);
  EXPECT_TRUE(standing.ownedByUser);
  EXPECT_FALSE(standing.systemFolder);
  EXPECT_EQ(ReportFolder(os, own.u16string() + u"\\"), own.u16string() + u"\\");
  std::filesystem::remove_all(own);

  const char* systemRoot = std::getenv("SystemRoot");
  ASSERT_NE(systemRoot, nullptr);
  const WString windows = std::filesystem::path(systemRoot).u16string();
  ASSERT_TRUE(os.GetFolderStanding(windows.c_str(), &standing));
  EXPECT_TRUE(standing.systemFolder);

  WString state;
  ASSERT_TRUE(os.GetUserStateFolder(&state));
  EXPECT_EQ(state.substr(state.size() - 22), u"\\crash-handler-server\\");
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(state)));
  // A system folder's program never gets its files beside it.
  EXPECT_EQ(ReportFolder(os, windows + u"\\"), state);

  // The system's own words (they follow its language; wine's differ), with
  // no line end of their own.
  const WString denied = os.ErrorMessageText(ERROR_ACCESS_DENIED);
  EXPECT_FALSE(denied.empty());
  EXPECT_EQ(denied.find_first_of(u"\r\n"), WString::npos);
}
#endif

}  // namespace
}  // namespace crash::testing
