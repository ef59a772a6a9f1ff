#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/headless_driver.h"
#include "support/temp_dir.h"

namespace {

using util::Json;
using testsupport::run_headless;

Json call(const std::string& cmd, Json args = Json::object()) { return {{"cmd", cmd}, {"args", args}}; }

TEST(SettingsCommands, StartUpTitlesTheWindowAndInstallsTheMenuFromTheSettings) {
  testsupport::TempDir root;
  root.write(".deepseek.secret.json", R"({"ui_lang": "ja", "advanced_mode": true})");
  auto run = run_headless(root.path(), {call("get_settings")});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(run.shell_calls("set_window_title"), std::vector<Json>{Json::array({"tESSORIN / テソリン"})});
  EXPECT_EQ(run.shell_calls("install_menu"), std::vector<Json>{Json::array({"上級者モード（高度な設定を表示）", true})});
  auto answers = run.answers("get_settings");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["answer"]["ui_lang"], "ja");
  EXPECT_TRUE(std::filesystem::exists(root / "out/vault/tessorin.db")) << "start-up assures the vault";
}

TEST(SettingsCommands, UpdateWritesTheFileAndFollowsWithTitleMenuAndEvent) {
  testsupport::TempDir root;
  auto run = run_headless(root.path(), {
      call("update_settings", {{"payload", Json::object()}}),
      call("update_settings", {{"payload", {{"ui_lang", " EN "}, {"dpi", 1000}, {"unknown_key", 1}}}}),
      call("update_settings", {{"payload", {{"dpi", -5}, {"ui_lang", "ja"}}}}),
      call("update_settings", {{"payload", {{"advanced_mode", "yes"}}}}),
      call("get_settings"),
  });
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  auto answers = run.answers("update_settings");
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_TRUE(answers[0]["ok"]);
  EXPECT_EQ(answers[1]["answer"]["ui_lang"], "en");
  EXPECT_EQ(answers[1]["answer"]["dpi"], 400);
  EXPECT_FALSE(answers[2]["ok"]);
  EXPECT_TRUE(answers[2]["answer"].get<std::string>().starts_with("invalid args `payload` for command `update_settings`: "))
      << answers[2]["answer"];
  EXPECT_FALSE(answers[3]["ok"]);
  // Even the empty update sends the current flag.
  EXPECT_EQ(run.events("advanced-mode-changed"), (std::vector<Json>{false, false}));
  auto titles = run.shell_calls("set_window_title");
  ASSERT_EQ(titles.size(), 3u);
  EXPECT_EQ(titles.back(), Json::array({"tESSORIN"}));
  EXPECT_EQ(run.answers("get_settings")[0]["answer"]["ui_lang"], "en") << "the refused update changed nothing";

  auto file = root / ".deepseek.secret.json";
  auto stored = Json::parse(testsupport::read_file(file));
  EXPECT_EQ(stored["ui_lang"], "en");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SettingsCommands, MenuToggleTwiceReturnsToTheStartWithTwoEvents) {
  testsupport::TempDir root;
  Json toggle = {{"cmd", "__menu"}, {"args", {{"id", "toggle_advanced_mode"}}}};
  Json other = {{"cmd", "__menu"}, {"args", {{"id", "something_else"}}}};
  auto run = run_headless(root.path(), {toggle, other, toggle, call("get_settings")});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(run.events("advanced-mode-changed"), (std::vector<Json>{true, false}));
  auto updates = run.shell_calls("update_menu");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0][1], true);
  EXPECT_EQ(updates[1][1], false);
  EXPECT_EQ(run.answers("get_settings")[0]["answer"]["advanced_mode"], false);
}

TEST(SettingsCommands, ProfileCommandsReadTheirKeys) {
  testsupport::TempDir root;
  auto run = run_headless(root.path(), {
      call("select_model_profile"),
      call("select_model_profile", {{"profileId", "no-such-profile"}}),
      call("delete_model_profile", {{"profileId", 7}}),
  });
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  auto sel = run.answers("select_model_profile");
  ASSERT_EQ(sel.size(), 2u);
  EXPECT_EQ(sel[0]["answer"],
            "invalid args `profileId` for command `select_model_profile`: command select_model_profile missing "
            "required key profileId");
  EXPECT_FALSE(run.answers("delete_model_profile")[0]["ok"]);
}

}  // namespace
