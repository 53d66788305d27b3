// The host's steps that need no display: the page's storage folders, where the bridge script
// goes, and the first address the window loads.
#include "platform/webview/host_steps.hpp"

#include <fstream>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "build_config.hpp"
#include "support/test_support.hpp"

namespace tarnu::platform::host_steps {
namespace {

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// The session the page keeps is the user's alone from the first run on: the app folder the
// step makes for it is owner-only too, not only the engine's folders inside it.
TEST(HostSteps, ThePagesStorageIsOwnerOnlyFromTheAppFolderDown) {
  testing::TempDir dir;
  const auto app = dir / "com.tarnu.app";
  const SiteFolders site = make_site_folders(app);
  EXPECT_EQ(site.data, app / "webview" / "data");
  EXPECT_EQ(site.cache, app / "webview" / "cache");
  for (const auto& p : {app, app / "webview", site.data, site.cache}) EXPECT_EQ(mode_of(p), 0700u) << p;
}

// A folder that cannot be made is the engine's to fail on, with the page: the step logs it
// and names the folders all the same.
TEST(HostSteps, AStorageFolderThatCannotBeMadeDoesNotStopTheWindow) {
  testing::TempDir dir;
  std::ofstream(dir / "webview") << "a file where the folder goes";
  const SiteFolders site = make_site_folders(dir.path());
  EXPECT_EQ(site.data, dir.path() / "webview" / "data");
  EXPECT_FALSE(std::filesystem::exists(site.data));
}

TEST(HostSteps, TheBridgeGoesIntoTheAppOriginsPagesOnWhateverPort) {
  struct Case {
    const char* origin;
    const char* pattern;
  } cases[] = {
      {"app://localhost", "app://localhost/*"},
      {"http://localhost:1420", "http://localhost/*"},
      {"http://127.0.0.1:5173", "http://127.0.0.1/*"},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge_injection_pattern(c.origin), c.pattern) << c.origin;
}

TEST(HostSteps, TheFirstPageIsTheConfiguredOneUnderTheAppOrigin) {
  if (build::kDevServer) GTEST_SKIP() << "this build loads the development server's address";
  struct Case {
    const char* page;
    const char* url;
  } cases[] = {
      {"", "app://localhost/"},
      {"index.html", "app://localhost/index.html"},
      {"/index.html", "app://localhost/index.html"},
      {"/", "app://localhost/"},
      {"settings/index.html", "app://localhost/settings/index.html"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(start_page_url("app://localhost", c.page, "http://localhost:1420"), c.url) << c.page;
}

}  // namespace
}  // namespace tarnu::platform::host_steps
