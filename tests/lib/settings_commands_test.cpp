/*
 * Runs the headless program on a fresh data root with a list of commands, then checks the answers,
 * the events, the window and menu calls, and the files left on disk. The commands of one run share
 * its settings, so a later get_settings shows what the earlier updates left behind. Answers are
 * picked by command name and matched to their commands by position.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

#include "db/sqlite.h"
#include "support/headless_driver.h"
#include "support/temp_dir.h"

namespace {

using util::Json;
using testsupport::run_headless;

Json call(const std::string& cmd, Json args = Json::object()) { return {{"cmd", cmd}, {"args", args}}; }

TEST(SettingsCommands, StartUpTitlesTheWindowAndInstallsTheMenuFromTheSettings) {
  testsupport::TempDir root;
  // Written before the run, because the title and the menu are set at start-up, ahead of the first
  // command.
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

// Two updates are accepted and two refused. The third pairs a bad dpi with a valid ui_lang, so the
// final "en" shows that an update is applied as a whole or not at all.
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
  // A dpi that is too high is lowered to the limit, 1000 to 400, while the negative one in the
  // next update is refused as an invalid argument.
  EXPECT_EQ(answers[1]["answer"]["dpi"], 400);
  EXPECT_FALSE(answers[2]["ok"]);
  EXPECT_TRUE(answers[2]["answer"].get<std::string>().starts_with("invalid args `payload` for command `update_settings`: "))
      << answers[2]["answer"];
  EXPECT_FALSE(answers[3]["ok"]);
  // Even the empty update sends the current flag.
  EXPECT_EQ(run.events("advanced-mode-changed"), (std::vector<Json>{false, false}));
  auto titles = run.shell_calls("set_window_title");
  // One title from start-up and one for each of the two accepted updates; the refused ones set
  // none.
  ASSERT_EQ(titles.size(), 3u);
  EXPECT_EQ(titles.back(), Json::array({"tESSORIN"}));
  EXPECT_EQ(run.answers("get_settings")[0]["answer"]["ui_lang"], "en") << "the refused update changed nothing";

  auto file = root / ".deepseek.secret.json";
  auto stored = Json::parse(testsupport::read_file(file));
  EXPECT_EQ(stored["ui_lang"], "en");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions: read and write for the
  // owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The flag starts false, so the toggles give true, then false. The unrelated menu id between them
// must cause neither an event nor a menu update, hence two of each for three menu commands.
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

// The three calls cover a missing key, an id that matches no profile, and a number where a string
// is expected.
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

// A db_path is accepted if nothing is there yet, the file is empty, or it is a database with a
// cases table. Another program's database, a text file and a folder are refused, and the refused
// files must keep their bytes.
TEST(SettingsCommands, ForeignSqliteFileAsDatabasePathWasTurnedIntoAVault) {
  testsupport::TempDir root;
  auto sqlite_file = [&](const std::string& name, const std::string& sql) {
    const auto path = root / name;
    auto c = db::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void and
    // this lambda returns the path.
    EXPECT_TRUE(c && c->exec(sql)) << name;
    return path;
  };
  struct Case {
    std::string what;
    std::filesystem::path path;
    bool accepted;
  };
  // Building the list also creates the files, so they exist before the run. The folder entry uses
  // the comma operator to make the directory and then yield its path.
  const std::vector<Case> cases{
      {"another program's database", sqlite_file("notes.db", "CREATE TABLE notes (x); INSERT INTO notes VALUES (1);"),
       false},
      {"a text file", root.write("notes.txt", "not a database"), false},
      {"a folder", (std::filesystem::create_directories(root / "folder"), root / "folder"), false},
      {"nothing there yet", root / "new" / "vault.db", true},
      {"an empty file", root.write("empty.db", ""), true},
      {"an older vault", sqlite_file("old.db", "CREATE TABLE cases (id TEXT PRIMARY KEY);"), true},
  };
  // Keyed by the case's description, which must therefore be unique. The folder and the missing
  // path get no entry, so the comparison below looks for one first.
  std::map<std::string, std::string> bytes_before;
  for (const auto& c : cases)
    if (std::filesystem::is_regular_file(c.path)) bytes_before[c.what] = testsupport::read_file(c.path);
  // Each update is followed by a get_settings, so updates[i] and views[i] both belong to cases[i].
  std::vector<Json> input;
  for (const auto& c : cases) {
    input.push_back(call("update_settings", {{"payload", {{"db_path", c.path.string()}}}}));
    input.push_back(call("get_settings"));
  }
  auto run = run_headless(root.path(), input);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  auto updates = run.answers("update_settings");
  auto views = run.answers("get_settings");
  ASSERT_EQ(updates.size(), cases.size());
  // The path expected to be in use: the default vault until a case is accepted, then the last
  // accepted path.
  std::string current = (root / "out/vault/tessorin.db").string();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(updates[i]["ok"], c.accepted) << c.what << ": " << updates[i]["answer"];
    if (c.accepted) {
      current = c.path.string();
      continue;
    }
    EXPECT_EQ(updates[i]["answer"], "数据库路径不是泰索林案件库: " + c.path.string()) << c.what;
    EXPECT_EQ(views[i]["answer"]["db_path"], current) << c.what << ": the path in use stays";
    if (bytes_before.contains(c.what)) {
      EXPECT_EQ(testsupport::read_file(c.path), bytes_before[c.what]) << c.what;
    }
    // SQLite keeps these side files next to a database in WAL mode; finding one would mean that
    // the check left traces beside a refused path.
    EXPECT_FALSE(std::filesystem::exists(c.path.string() + "-wal")) << c.what;
    EXPECT_FALSE(std::filesystem::exists(c.path.string() + "-shm")) << c.what;
  }
  // The folder "new" did not exist either, so accepting the path has to create the parent
  // directory too.
  EXPECT_TRUE(std::filesystem::exists(root / "new" / "vault.db")) << "an accepted path is made a vault";
}

}  // namespace
