// The collector's pages in a real browser (headless Chromium of Debian's
// packages): a real crash whose script-runtime text, log and version hold
// markup and a script shows them as text, and nothing of them runs. The
// screenshots stay in the build's Testing/collector-page folder.
#include <signal.h>

#include <gtest/gtest.h>

#include "tests/collector/collector_support.h"

namespace crash::testing {
namespace {

constexpr char kChromium[] = "/usr/bin/chromium";
constexpr char kHostile[] =
    "<script>document.title='PWNED';document.documentElement.setAttribute('data-ran','yes')</script>"
    "<b id=\"injected\">bold</b><img src=x onerror=\"document.title='PWNED'\">";

class PageBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kChromium)) GTEST_SKIP() << "Chromium is not installed (" << kChromium
                                             << "); scripts/install-deps.sh installs it";
    work = TestFolder();
    fs::create_directories(SCREENSHOT_FOLDER);
  }
  void TearDown() override {
    if (!HasFailure() && !work.empty()) fs::remove_all(work);
  }
  // Chromium's command with a new empty profile each time.
  std::string Browser(const std::string& what) {
    const fs::path profile = work / ("profile-" + std::to_string(++profiles));
    fs::create_directories(profile);
    return std::string("timeout 120 ") + kChromium +
           " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
           " --disable-background-networking --disable-component-update --disable-sync"
           " --user-data-dir='" + profile.string() + "' " + what + " 2>/dev/null";
  }
  std::string Dom(const std::string& url) { return RunCommand(Browser("--dump-dom '" + url + "'")); }
  bool Screenshot(const std::string& url, const std::string& name) {
    const fs::path png = fs::path(SCREENSHOT_FOLDER) / name;
    fs::remove(png);
    RunCommand(Browser("--window-size=1280,1400 --screenshot='" + png.string() + "' '" + url + "'"));
    return fs::exists(png) && fs::file_size(png) > 1000 && ReadFile(png).substr(1, 3) == "PNG";
  }

  fs::path work;
  int profiles = 0;
};

TEST_F(PageBrowserTest, MarkupFromACrashShowsAsTextAndNeverRuns) {
  Collector collector({"--data", (work / "data").string()});
  ASSERT_FALSE(collector.url().empty());
  // The version travels in the upload URL, percent-encoded: "<i>2</i>".
  ASSERT_EQ(CrashAbortingApp(work / "app", collector.UploadUrl("?version=%3Ci%3E2%3C%2Fi%3E"), kHostile, kHostile),
            128 + SIGABRT);
  const json groups = GetJson(collector.url() + "api/groups");
  ASSERT_EQ(groups["groups"].size(), 1u) << groups;
  const json group = GetJson(collector.url() + "api/groups/" + groups["groups"][0]["id"].dump());
  const std::string reportUrl = collector.url() + "reports/" + group["reports"][0]["id"].dump();

  const std::string dom = Dom(reportUrl);
  ASSERT_NE(dom.find("<html"), std::string::npos) << "Chromium gave no page:\n" << dom;
  // The text is there, as text (the DOM serialises "<" of a text as "&lt;").
  EXPECT_NE(dom.find("&lt;script&gt;document.title='PWNED'"), std::string::npos) << dom;
  EXPECT_NE(dom.find("&lt;b id=\"injected\"&gt;bold&lt;/b&gt;"), std::string::npos) << dom;
  EXPECT_NE(dom.find("&lt;i&gt;2&lt;/i&gt;"), std::string::npos) << dom;
  // Nothing of it became an element, and nothing ran.
  EXPECT_EQ(dom.find("<script"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<img"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<b id=\"injected\""), std::string::npos) << dom;
  EXPECT_EQ(dom.find("data-ran=\"yes\""), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<title>PWNED"), std::string::npos) << dom;
  EXPECT_NE(dom.find("SIGABRT"), std::string::npos) << dom;
  EXPECT_TRUE(Screenshot(reportUrl, "report.png"));

  const std::string front = Dom(collector.url());
  EXPECT_NE(front.find("SIGABRT"), std::string::npos) << front;
  EXPECT_NE(front.find("&lt;i&gt;2&lt;/i&gt;"), std::string::npos) << front;  // the group's versions
  EXPECT_TRUE(Screenshot(collector.url(), "groups.png"));
}

}  // namespace
}  // namespace crash::testing
