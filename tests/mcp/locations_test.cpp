// Client configuration locations and detection over a temporary home.
#include <pwd.h>
#include <unistd.h>

#include <fstream>

#include "mcp/app_detect.h"
#include "mcp/json_config.h"
#include "mcp/entries.h"
#include "mcp/locations.h"
#include "mcp_fixture.h"

namespace {

using namespace mcptest;

// Checks which configuration paths, client folders and installed states are derived from
// environment variables and from what exists on disk. The fixture points the environment into a
// temporary home; tests then add folders or files and ask again, so each answer must reflect the
// disk at the time of the call. Narrower ScopedEnv objects override a variable for one block or
// loop round. The Kimi and WorkBuddy tests depend on which folders are present, and the
// application tests pass their own search folders.
class LocationsTest : public HomeTest {};

TEST_F(LocationsTest, HomeComesFromTheFirstUsableSource) {
  using O = std::optional<std::string>;
  struct Case {
    O home, profile, passwd;
    std::optional<fs::path> chosen;
  };
  // The order is HOME, then the profile, then the account database. A value is passed over when it
  // is empty, relative or not valid UTF-8; if none is left, the result is empty rather than a
  // guess.
  const Case cases[] = {
      {"/h", "/p", "/pw", fs::path("/h")},
      {"", "/p", "/pw", fs::path("/p")},                  // empty counts as unset
      {std::nullopt, std::nullopt, "/pw", fs::path("/pw")},
      {"rel/dir", std::nullopt, "/pw", fs::path("/pw")},  // a relative home would write under the working folder
      {"/bad\xff", std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mcp::choose_home(c.home, c.profile, c.passwd), c.chosen) << c.home.value_or("<unset>");

  // USERPROFILE is already unset by the fixture, so an empty HOME leaves only the account
  // database.
  ScopedEnv empty_home{"HOME", ""};
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(mcp::home_dir(), fs::path(pw->pw_dir)) << "the account's home when HOME is empty";
}

TEST_F(LocationsTest, PathsFollowTheConfigurationFolder) {
  struct Case {
    std::optional<std::string> xdg_config;
    fs::path config;
  };
  // A relative XDG_CONFIG_HOME is treated like an unset one, so both of the first two rows give
  // .config under the home.
  const Case cases[] = {
      {std::nullopt, home / ".config"},
      {"relative/conf", home / ".config"},
      {(tmp / "conf").string(), tmp / "conf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg_config.value_or("<unset>"));
    // Lives for one round only. After the loop the fixture's unset value applies again, which the
    // candidate lists below rely on.
    ScopedEnv xdg{"XDG_CONFIG_HOME", c.xdg_config};
    EXPECT_EQ(mcp::claude_desktop_config_path(), c.config / "Claude/claude_desktop_config.json");
    EXPECT_EQ(mcp::kimi_desktop_daimon_mcp_path(),
              c.config / "kimi-desktop/daimon-share/daimon/runtime/kimi-code/home/mcp.json");
    EXPECT_EQ(mcp::workbuddy_candidate_paths().back(), c.config / "WorkBuddy/mcp.json");
    EXPECT_EQ(mcp::cursor_config_path(), home / ".cursor/mcp.json") << "home paths stay under the home";
  }
  EXPECT_EQ(mcp::gemini_candidate_paths(),
            (std::vector<fs::path>{home / ".gemini/config/mcp_config.json", home / ".gemini/settings.json"}));
  EXPECT_EQ(mcp::kimi_candidate_paths(),
            (std::vector<fs::path>{mcp::kimi_desktop_daimon_mcp_path(), home / ".kimi-code/mcp.json",
                                   home / ".kimi/mcp.json", home / ".kimi/daimon/runtime/kimi-code/home/mcp.json"}));
}

TEST_F(LocationsTest, DetectClientDirLooksAtTheFileAndItsFolder) {
  // Creates the folder but no configuration file: a client that has been set up but has no MCP
  // file yet still counts as present.
  mkdir(".config/Claude");
  EXPECT_TRUE(mcp::detect_client_dir(mcp::claude_desktop_config_path())) << "folder without its file";
  EXPECT_FALSE(mcp::detect_client_dir(home / ".cursor/mcp.json"));
  // The target is never created. Existence is judged through the link, so the link alone is not
  // enough.
  fs::create_symlink(home / "nowhere", home / "dangling");
  EXPECT_FALSE(mcp::path_exists(home / "dangling")) << "a dangling link counts as missing";
  EXPECT_FALSE(mcp::path_exists("~/.config")) << "relative paths are never looked at";
}

TEST_F(LocationsTest, KimiFilesFollowTheFoldersPresent) {
  // These are plain path values, so they stay valid while the loop empties and rebuilds the home.
  const fs::path desktop = mcp::kimi_desktop_daimon_mcp_path(), code = home / ".kimi-code/mcp.json",
                 legacy = home / ".kimi/mcp.json", daimon = mcp::kimi_standalone_daimon_mcp_path();
  struct Case {
    std::vector<std::string> folders;
    fs::path primary;
    std::vector<fs::path> targets;
  };
  // The primary path need not be among the targets: with no folders it is the legacy file, while
  // the targets are the desktop and .kimi-code files. Creating .kimi/daimon also creates .kimi, so
  // that row has two targets. With .kimi-code and .kimi, both files are targets and .kimi-code is
  // primary.
  const Case cases[] = {
      {{}, legacy, {desktop, code}},
      {{".kimi"}, legacy, {legacy}},
      {{".kimi/daimon"}, legacy, {legacy, daimon}},
      {{".kimi-code", ".kimi"}, code, {code, legacy}},
      {{".config/kimi-desktop", ".kimi"}, desktop, {desktop, legacy}},
  };
  for (const auto& c : cases) {
    // Starts each round from an empty home, since folders left by an earlier row would add
    // targets.
    fs::remove_all(home);
    fs::create_directories(home);
    std::string trace;
    for (const auto& f : c.folders) trace += mkdir(f).string() + " ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(mcp::kimi_primary_config_path(), c.primary);
    EXPECT_EQ(mcp::kimi_install_target_paths(), c.targets);
  }
}

TEST_F(LocationsTest, KimiInstalledNeedsEveryTargetComplete) {
  // The two folders make both files install targets. The .kimi-code file stays complete
  // throughout, so each row's outcome hangs on the legacy file alone.
  mkdir(".kimi-code");
  mkdir(".kimi");
  const Json complete = mcp::build_kimi_mcp_server_json_obj("/py", {"/s", "--db", "/d"}, "/r");
  auto with = [](Json entry) { return Json{{"mcpServers", {{"tessorin", entry}}}}.dump(); };
  put(".kimi-code/mcp.json", with(complete));
  struct Case {
    const char* name;
    std::string legacy;
    bool installed;
  };
  // Each variant changes one key of a complete entry. The deferred key must be present and must
  // not be true, so leaving it out is as incomplete as setting it.
  Json deferred = complete, no_deferred = complete, empty_command = complete;
  deferred["deferred"] = true;
  no_deferred.erase("deferred");
  empty_command["command"] = "";
  const Case cases[] = {
      {"complete", with(complete), true},
      {"deferred true", with(deferred), false},
      {"deferred absent", with(no_deferred), false},
      {"empty command", with(empty_command), false},
      {"malformed", "{", false},
  };
  for (const auto& c : cases) {
    put(".kimi/mcp.json", c.legacy);
    EXPECT_EQ(mcp::is_kimi_installed(), c.installed) << c.name;
  }
}

// The steps build on each other, so their order matters: .workbuddy is the default, .codebuddy is
// chosen only while .workbuddy is missing, and an existing file beats both folders.
TEST_F(LocationsTest, WorkBuddyFileDependsOnTheFolders) {
  EXPECT_EQ(mcp::workbuddy_primary_config_path(), home / ".workbuddy/.mcp.json");
  mkdir(".codebuddy");
  EXPECT_EQ(mcp::workbuddy_primary_config_path(), home / ".codebuddy/.mcp.json");
  mkdir(".workbuddy");
  EXPECT_EQ(mcp::workbuddy_primary_config_path(), home / ".workbuddy/.mcp.json");
  put(".config/WorkBuddy/mcp.json", "{}");
  EXPECT_EQ(mcp::workbuddy_primary_config_path(), home / ".config/WorkBuddy/mcp.json") << "an existing file wins";
}

TEST_F(LocationsTest, ResolveClientPathIsExact) {
  EXPECT_EQ(mcp::resolve_client_path("codex")->format, "toml");
  EXPECT_EQ(mcp::resolve_client_path("claude_code")->path, home / ".claude.json");
  EXPECT_EQ(mcp::resolve_client_path("gemini_cli")->label, "Gemini / Antigravity");
  // Identifiers are matched without folding case or trimming, so "Cursor" and "cursor " are both
  // unknown.
  for (const char* id : {"deepseek_harness", "generic_mcp", "Cursor", "cursor "})
    EXPECT_FALSE(mcp::resolve_client_path(id)) << id;
}

// Desktop entries and AppImages in temporary folders.
TEST_F(LocationsTest, AppsAreFoundByDesktopEntryOrAppImage) {
  const fs::path apps = tmp / "apps", images = tmp / "images";
  fs::create_directories(apps);
  fs::create_directories(images);
  // The first folder is never created, so the search has to pass over it and go on to the next.
  const mcp::AppSearchDirs dirs{{tmp / "missing", apps}, {images}};
  struct Case {
    const char* file;  // in apps/ or, for an AppImage, in images/
    const mcp::BundleList* bundles;
    bool found;
  };
  // Case doesn't matter and a reverse-domain prefix or a version suffix is accepted, but a name
  // merely ending in the application's name (notcursor) is not, nor is a wrong extension.
  const Case cases[] = {
      {"Cursor.desktop", &mcp::kCursorApps, true},
      {"com.anthropic.Claude-Desktop.desktop", &mcp::kClaudeApps, true},
      {"claude.desktop", &mcp::kClaudeApps, true},
      {"codex.desktop", &mcp::kCodexApps, true},
      {"antigravity.desktop", &mcp::kGeminiApps, true},
      {"codebuddy.desktop", &mcp::kWorkBuddyApps, true},
      {"Kimi-1.2.3-x86_64.AppImage", &mcp::kKimiApps, true},
      {"notcursor.desktop", &mcp::kCursorApps, false},
      {"cursor.desktop.bak", &mcp::kCursorApps, false},
      {"windsurf.png", &mcp::kWindsurfApps, false},
  };
  for (const auto& c : cases) {
    const std::string name = c.file;
    const fs::path where = name.ends_with(".AppImage") ? images : apps;
    // Both folders are emptied each round; otherwise the Cursor.desktop of the first row would
    // still be found in the notcursor row.
    fs::remove_all(apps);
    fs::remove_all(images);
    fs::create_directories(apps);
    fs::create_directories(images);
    // The file is created empty, so detection has to work from the name alone.
    std::ofstream(where / name) << "";
    EXPECT_EQ(mcp::detect_macos_app(*c.bundles, dirs), c.found) << c.file;
  }
}

TEST_F(LocationsTest, DefaultAppFoldersComeFromTheEnvironment) {
  {
    // The fixture sets both variables, so they are unset here to reach the built-in defaults. The
    // block ends before the second half sets its own values.
    ScopedEnv data{"XDG_DATA_HOME", std::nullopt};
    ScopedEnv dirs{"XDG_DATA_DIRS", std::nullopt};
    const auto d = mcp::default_app_search_dirs();
    EXPECT_EQ(d.desktop_entry_dirs,
              (std::vector<fs::path>{home / ".local/share/applications", "/usr/local/share/applications",
                                     "/usr/share/applications", home / ".local/share/flatpak/exports/share/applications",
                                     "/var/lib/flatpak/exports/share/applications"}));
    EXPECT_EQ(d.appimage_dirs, std::vector<fs::path>{home / "Applications"});
  }
  ScopedEnv data{"XDG_DATA_HOME", "relative"};
  // The relative and the empty item are dropped, which leaves /a and /b/; the trailing slash makes
  // no difference to the resulting path. The relative data home falls back to .local/share.
  ScopedEnv dirs{"XDG_DATA_DIRS", "/a:relative::/b/"};
  const auto d = mcp::default_app_search_dirs();
  EXPECT_EQ(d.desktop_entry_dirs,
            (std::vector<fs::path>{home / ".local/share/applications", "/a/applications", "/b/applications",
                                   home / ".local/share/flatpak/exports/share/applications",
                                   "/var/lib/flatpak/exports/share/applications"}));
}

}  // namespace
