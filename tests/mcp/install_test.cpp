// Install, uninstall and the start-up repair: the commands through the
// headless program, install-all and the repair on an in-process state.
#include <algorithm>
#include <chrono>

#include "mcp/entries.h"
#include "mcp/install.h"
#include "mcp/json_config.h"
#include "mcp/locations.h"
#include "mcp_fixture.h"
#include "support/headless_driver.h"

namespace {

using namespace mcptest;

// Builds one command line for the headless program. Without `args` an empty object is sent, which
// the install test uses to leave out clientId.
Json call(const std::string& cmd, Json args = Json::object()) { return {{"cmd", cmd}, {"args", args}}; }
Json install(const std::string& id) { return call("install_mcp_config", {{"clientId", id}}); }
Json uninstall(const std::string& id) { return call("uninstall_mcp_config", {{"clientId", id}}); }

// The answer for ids that cannot be installed automatically. Unknown spellings get the same text,
// so one constant serves all such cases.
const char* const kPasteMessage = "该客户端请直接复制上方 JSON 配置粘贴到其 MCP 设置中";

// The headless program's data root is tmp, so its home is this fixture's home.
class InstallCommandsTest : public HomeTest {
 protected:
  // Runs the whole list in one process and expects exit code 0. A refused command is reported in
  // its own answer and does not make the program fail.
  testsupport::DriverRun run(const std::vector<Json>& lines) {
    auto r = testsupport::run_headless(tmp.path(), lines);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    return r;
  }
  // The server entry of a JSON file under the home.
  Json entry_at(const std::string& rel) const { return json_at(rel)["mcpServers"]["tessorin"]; }
  // Sorted because a directory walk has no fixed order. Backup files are listed too, so an exact
  // match also proves that no .bak was left behind.
  std::vector<std::string> files_under(const std::string& rel) const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home / rel))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), home).string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(InstallCommandsTest, EachClientGetsItsFilesAndAnswer) {
  // These two folders are made beforehand because their presence decides where WorkBuddy and Kimi
  // entries go; the checks at the end of the test depend on it.
  mkdir(".codebuddy");
  mkdir(".kimi");
  // Codex is installed twice on purpose. The second run must replace its table, which the search
  // for a second heading below confirms.
  auto r = run({install("cursor"), install("codex"), install("codex"), install("claude_desktop"), install("workbuddy"),
                install("kimi_work"), install("generic_mcp"), install("deepseek_harness"), install("Cursor"),
                call("install_mcp_config")});
  auto answers = r.answers("install_mcp_config");
  ASSERT_EQ(answers.size(), 10u);
  EXPECT_EQ(answers[0]["answer"], "✓ 已成功连接到 Cursor！请退出并重新打开一次 Cursor，即可直接在对话里查阅您勾选的案件。");
  EXPECT_EQ(answers[3]["answer"],
            "✓ 已成功连接到 Claude Desktop！请退出并重新打开一次 Claude Desktop，即可直接在对话里查阅您勾选的案件。");
  EXPECT_TRUE(answers[4]["answer"].get<std::string>().starts_with("✓ 已成功连接到 WorkBuddy！"));
  EXPECT_TRUE(answers[5]["answer"].get<std::string>().starts_with("✓ 已成功连接到 Kimi Work 桌面端与 Kimi Code"));
  // The third of these is "Cursor" with a capital letter: ids are matched by exact case, so it
  // counts as unknown although "cursor" installs.
  for (int i : {6, 7, 8}) {
    EXPECT_FALSE(answers[i]["ok"]);
    EXPECT_EQ(answers[i]["answer"], kPasteMessage);
  }
  EXPECT_FALSE(answers[9]["ok"]) << "a missing clientId is refused by the dispatcher";

  // The Cursor entry serves as the pattern: the Claude Desktop and CodeBuddy files must hold an
  // equal one.
  const Json cursor = entry_at(".cursor/mcp.json");
  EXPECT_EQ(cursor["args"][1], "--db");
  EXPECT_EQ(cursor.size(), 3u) << "command, args, env";
  // There was no file before, so there was nothing to back up.
  EXPECT_FALSE(exists(".cursor/mcp.json.bak"));
  EXPECT_EQ(entry_at(".config/Claude/claude_desktop_config.json"), cursor);

  const std::string codex = read(".codex/config.toml");
  EXPECT_TRUE(codex.starts_with("[mcp_servers.tessorin]\n"));
  // The search starts at 1 to pass over the heading at position 0, already checked above.
  EXPECT_EQ(codex.find("[mcp_servers.tessorin]", 1), std::string::npos) << "the table once";

  EXPECT_EQ(files_under(".workbuddy"), (std::vector<std::string>{".workbuddy/.mcp.json", ".workbuddy/mcp.json"}));
  EXPECT_EQ(files_under(".codebuddy"), std::vector<std::string>{".codebuddy/.mcp.json"});
  EXPECT_FALSE(exists(".config/WorkBuddy"));
  EXPECT_EQ(entry_at(".codebuddy/.mcp.json"), cursor);

  // Since .kimi exists, only that folder is written. The other Kimi places are not created, unlike
  // in the next test, where no folder exists.
  EXPECT_EQ(files_under(".kimi"), std::vector<std::string>{".kimi/mcp.json"});
  const Json kimi = entry_at(".kimi/mcp.json");
  // Kimi entries carry more than command, args and env: a transport, a working folder and the
  // deferred flag.
  EXPECT_EQ(kimi["deferred"], false);
  EXPECT_EQ(kimi["transport"], "stdio");
  EXPECT_EQ(kimi["cwd"], fs::canonical(tmp.path()).string());
  EXPECT_FALSE(exists(".kimi-code"));
  EXPECT_FALSE(exists(".config/kimi-desktop"));
}

// The counterpart to the case above: with no Kimi folder to go by, the desktop and the Kimi Code
// files are both created, while .kimi is left out.
TEST_F(InstallCommandsTest, KimiWithoutAnyFolderWritesDesktopAndCodeFiles) {
  auto r = run({install("kimi_work")});
  ASSERT_TRUE(r.answers("install_mcp_config").at(0)["ok"]) << r.stdout_text;
  EXPECT_TRUE(mcp::is_json_tessorin_installed(home / ".kimi-code/mcp.json"));
  EXPECT_TRUE(exists(".config/kimi-desktop/daimon-share/daimon/runtime/kimi-code/home/mcp.json"));
  EXPECT_FALSE(exists(".kimi"));
}

TEST_F(InstallCommandsTest, UninstallAnswersPerClient) {
  // The setup mixes states: a file with nothing but our table, two that are not valid JSON, two
  // with a removable entry, and no file at all for Claude Desktop.
  put(".codex/config.toml", mcp::build_codex_toml_block("/py", {"/s", "--db", "/d"}, "/r"));
  put(".gemini/settings.json", "{ not json");
  put(".config/systemd/user/com.tessorin.mcp.service", "[Service]\n");
  const std::string with_entry = R"({"mcpServers": {"tessorin": {"command": "x"}, "keep": {}}})";
  mkdir(".kimi-code");
  put(".kimi-code/mcp.json", "{,}");
  put(".kimi/mcp.json", with_entry);
  put(".workbuddy/mcp.json", with_entry);

  auto r = run({uninstall("claude_desktop"), uninstall("codex"), uninstall("gemini_cli"), uninstall("kimi_work"),
                uninstall("workbuddy"), uninstall("generic_mcp")});
  auto a = r.answers("uninstall_mcp_config");
  ASSERT_EQ(a.size(), 6u);
  // Removing from a client that has no file counts as success, and the check below shows that its
  // folder is not created along the way.
  EXPECT_EQ(a[0]["answer"], "已从 Claude Desktop 配置中移除 tessorin（原文件已备份 .bak）");
  EXPECT_FALSE(exists(".config/Claude")) << "nothing created";

  EXPECT_EQ(a[1]["answer"], "已从 Codex / ChatGPT 配置中移除 tessorin（原文件已备份 .bak）");
  // The file held only our table, so what remains is empty. The file itself is kept, next to its
  // backup.
  EXPECT_EQ(read(".codex/config.toml"), "");
  EXPECT_TRUE(exists(".codex/config.toml.bak"));

  // A file that could not be cleaned is named; the service is removed all the same.
  EXPECT_FALSE(a[2]["ok"]);
  EXPECT_TRUE(a[2]["answer"].get<std::string>().starts_with(
      "以下配置未能移除 tessorin: " + (home / ".gemini/settings.json").string() + ": 原 JSON 配置解析失败: "))
      << a[2]["answer"];
  EXPECT_FALSE(exists(".config/systemd/user/com.tessorin.mcp.service"));

  EXPECT_FALSE(a[3]["ok"]);
  const std::string kimi = a[3]["answer"];
  // Kimi has several files, and each is handled for itself. The message names the broken one,
  // while the good one loses its entry and keeps "keep".
  EXPECT_TRUE(kimi.starts_with("以下配置未能移除 tessorin: " + (home / ".kimi-code/mcp.json").string() + ": "))
      << kimi;
  EXPECT_EQ(kimi.find(".kimi/mcp.json"), std::string::npos) << "the other file was cleaned";
  EXPECT_EQ(json_at(".kimi/mcp.json")["mcpServers"], (Json{{"keep", Json::object()}}));
  // A file that cannot be parsed is left byte for byte as it was.
  EXPECT_EQ(read(".kimi-code/mcp.json"), "{,}");

  EXPECT_EQ(a[4]["answer"], "已从 WorkBuddy 配置中移除 tessorin（原文件已备份 .bak）");
  EXPECT_FALSE(mcp::is_json_tessorin_installed(home / ".workbuddy/mcp.json"));
  EXPECT_EQ(a[5]["answer"], "该客户端不支持自动卸载，请在其设置中手动移除");
}

// The install and the query go through the same run, so the catalogue has to look at the files as
// they are after the install.
TEST_F(InstallCommandsTest, CatalogueThroughTheProgramShowsWhatIsInstalled) {
  auto r = run({install("cursor"), call("get_mcp_client_configs")});
  auto bundle = r.answers_in_written_order("get_mcp_client_configs").at(0)["answer"];
  EXPECT_EQ(bundle["server_key"], "tessorin");
  // Pins the number of clients and, with index 3, the position of Cursor in the list.
  ASSERT_EQ(bundle["clients"].size(), 10u);
  EXPECT_EQ(bundle["clients"][3]["id"], "cursor");
  EXPECT_EQ(bundle["clients"][3]["installed"], true);
  EXPECT_EQ(bundle["clients"][3]["config_path"], (home / ".cursor/mcp.json").string());
}

// Install-all and the repair, in this process.
class InstallInProcessTest : public HomeTest {
 protected:
  std::shared_ptr<state::AppState> app;
  // The state is built after the base fixture has set up. The interpreter is given as "python3",
  // which the repair test later looks for in the rewritten entries.
  void SetUp() override {
    HomeTest::SetUp();
    app = std::make_shared<state::AppState>(tmp / "root", tmp / "root/t.db", "python3");
  }
};

// One client fails and one succeeds. A bare .cursor folder is enough to be detected, and the
// trailing comma makes the Claude file invalid JSON. The failure is listed with the client's name
// and does not keep Cursor from being installed.
TEST_F(InstallInProcessTest, InstallAllReportsEachDetectedClient) {
  mkdir(".cursor");
  put(".config/Claude/claude_desktop_config.json", "{\"a\": 1,}");
  const auto result = mcp::to_json(mcp::install_all_detected_mcp_configs(*app));
  ASSERT_EQ(result["failed"].size(), 1u);
  EXPECT_TRUE(result["failed"][0].get<std::string>().starts_with(
      "Claude Desktop: 原 JSON 配置文件语法有误，已中止写入以免覆盖: "))
      << result;
  EXPECT_EQ(result["installed"], Json::array({"Cursor"}));
  EXPECT_EQ(result["count"], 1);
  EXPECT_EQ(result.begin().key(), "count");
  EXPECT_TRUE(mcp::is_json_tessorin_installed(home / ".cursor/mcp.json"));
}

TEST_F(InstallInProcessTest, GeminiEntriesCarryTheServicePortAndToken) {
  const mcp::McpInvocation inv{"/py", {"/s", "--db", "/d"}, "/r", "/d"};
  // The token comes with blanks around it, and the address below expects it without them. Left in,
  // they would end up inside the URL.
  auto r = mcp::write_gemini_entries(inv, {9123, false, " ts_mcp_0123456789abcdef0123456789ab "});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r,
            "✓ 已成功启动本机常驻只读守护（127.0.0.1:9123）并连接到 Gemini 桌面版 / Antigravity / Gemini "
            "CLI！请完全退出并重开一次 Gemini（⌘Q 后重开）即可直接调阅案件。");
  EXPECT_EQ(json_at(".gemini/config/mcp_config.json")["mcpServers"]["tessorin"]["url"],
            "http://127.0.0.1:9123/mcp?token=ts_mcp_0123456789abcdef0123456789ab");
  // The two Gemini files get different entries: this one starts the server as a command, the other
  // points to the running HTTP service.
  EXPECT_EQ(json_at(".gemini/settings.json")["mcpServers"]["tessorin"], mcp::build_mcp_server_json_obj("/py", inv.args));
  EXPECT_EQ(mode_of(home / ".gemini/config/mcp_config.json"), 0600u) << "the file holds the token";

  // An empty array is valid JSON, but its root cannot hold named entries. The write is refused
  // with a message of its own, distinct from the one for a syntax error.
  put(".gemini/settings.json", "[]");
  auto refused = mcp::write_gemini_entries(inv, {9124, false, "ts_mcp_0123456789abcdef0123456789ab"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "原配置文件根节点不是 JSON 对象，已中止写入");
}

TEST_F(InstallInProcessTest, RepairRewritesKimiOnlyWhenATargetIsIncomplete) {
  mkdir(".kimi-code");
  mkdir(".kimi");
  // The command "/old/py" differs from the "python3" of the state, so a rewritten entry can be
  // told from one that was left alone.
  const Json complete = mcp::build_kimi_mcp_server_json_obj("/old/py", {"/s", "--db", "/d"}, "/r");
  const std::string holding = Json{{"mcpServers", {{"tessorin", complete}}}}.dump();

  // No entry anywhere: nothing to repair.
  put(".kimi-code/mcp.json", "{}");
  mcp::heal_installed_mcp_configs_on_startup(*app);
  // Both Kimi folders exist, but without an entry the repair must not install anything: the file
  // stays as it was and none is added to .kimi.
  EXPECT_EQ(read(".kimi-code/mcp.json"), "{}");
  EXPECT_FALSE(exists(".kimi/mcp.json"));

  // One target holds the entry, another lacks it: both are written again.
  put(".kimi/mcp.json", holding);
  mcp::heal_installed_mcp_configs_on_startup(*app);
  EXPECT_TRUE(mcp::is_kimi_installed());
  // This file held an empty object before. The command comes from the current state and not from
  // the old entry in the other file.
  EXPECT_EQ(json_at(".kimi-code/mcp.json")["mcpServers"]["tessorin"]["command"], "python3");

  // Every target complete: nothing is written.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  // Set a day back so that any write would show as a newer time; a write just after the last one
  // might otherwise carry the same time stamp.
  for (const char* f : {".kimi-code/mcp.json", ".kimi/mcp.json"}) fs::last_write_time(home / f, old);
  mcp::heal_installed_mcp_configs_on_startup(*app);
  for (const char* f : {".kimi-code/mcp.json", ".kimi/mcp.json"}) EXPECT_EQ(fs::last_write_time(home / f), old) << f;
}

}  // namespace
