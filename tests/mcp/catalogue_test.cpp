// The client catalogue and the server invocation, on an application state
// whose data root and interpreter lie in a temporary folder.
#include "mcp/catalogue.h"
#include "mcp/entries.h"
#include "mcp/invocation.h"
#include "mcp/json_config.h"
#include "mcp_fixture.h"
#include "proc_util/io.h"
#include "proc_util/process.h"

namespace {

using namespace mcptest;

// Each test asks the catalogue for its client profiles, or the resolver for the server's command
// line, and compares the answer with fixed values. The fixture lays out a root folder with script
// and database, an interpreter file beside it, and an application state built over those paths.
// Snippets are compared as exact text or parsed back, and quoting also goes through a shell. The
// detection tests write client files under the home folder and then ask again, so what they check
// is how the files on disk show up in a profile.
class CatalogueTest : public HomeTest {
 protected:
  // The resolver answers with links resolved, so the expected strings must start from the
  // canonical folder; a temporary folder reached through a link would not match otherwise.
  // Declared before root and python because both are initialised from it.
  fs::path real = fs::canonical(tmp.path());
  fs::path root = real / "root";
  fs::path python = real / "py/bin/python3";
  std::shared_ptr<state::AppState> app;

  // The files are empty: the tests compare their paths, not their content. They are in place
  // before the state is built over them.
  void SetUp() override {
    HomeTest::SetUp();
    tmp.write("root/core/mcp_server.py", "");
    tmp.write("root/t.db", "");
    tmp.write("py/bin/python3", "");
    app = std::make_shared<state::AppState>(root, root / "t.db", python);
  }
  // Builds the catalogue afresh on every call, so a test sees the files as they are at that
  // moment. An unknown id is recorded as a failure and an empty profile is returned, which lets
  // the test run on instead of throwing.
  mcp::McpClientProfile profile(const std::string& id) {
    for (auto& p : mcp::get_mcp_client_configs(*app).clients)
      if (p.id == id) return p;
    ADD_FAILURE() << "no profile " << id;
    return {};
  }
};

TEST_F(CatalogueTest, TenClientsInOrderWithTheirFixedFields) {
  const auto bundle = mcp::get_mcp_client_configs(*app);
  std::vector<std::string> ids;
  for (const auto& c : bundle.clients) ids.push_back(c.id);
  // The order matters to the other tests too, which pick clients by index: 3 is cursor, 4 is
  // codex, 8 is deepseek_harness.
  EXPECT_EQ(ids, (std::vector<std::string>{"workbuddy", "claude_desktop", "claude_code", "cursor", "codex", "gemini_cli",
                                           "windsurf", "kimi_work", "deepseek_harness", "generic_mcp"}));
  for (const auto& c : bundle.clients) {
    SCOPED_TRACE(c.id);
    // These two clients have no configuration file of their own to write, so their snippet is for
    // pasting: no path, no automatic install, and nothing on disk by which they could be detected.
    const bool paste_only = c.id == "deepseek_harness" || c.id == "generic_mcp";
    EXPECT_EQ(c.can_auto_install, !paste_only);
    EXPECT_EQ(c.config_path.has_value(), !paste_only);
    if (paste_only) {
      EXPECT_FALSE(c.detected || c.installed);
    }
    EXPECT_EQ(c.cli_install_cmd.has_value(), c.id == "claude_code" || c.id == "codex");
    if (c.cli_install_cmd) {
      // The command must end in the same command line as the bundle's, so the shell quoting tested
      // further down holds for it as well.
      EXPECT_TRUE(c.cli_install_cmd->ends_with(bundle.cli_command_line));
    }
    EXPECT_EQ(c.format, c.id == "codex" ? "toml" : "json");
  }
  EXPECT_EQ(bundle.clients[2].cli_install_cmd, "claude mcp add tessorin -- " + bundle.cli_command_line);

  const auto json = mcp::to_json(bundle);
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  // Compared as a list, so the order counts. It is not alphabetical, which means the object has to
  // keep the order of insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"server_key", "command", "args", "cwd", "db_path", "cli_command_line",
                                            "clients"}));
  // A missing path is written as null, not left out, so a paste-only client has the same keys as
  // the others.
  EXPECT_EQ(json["clients"][8]["config_path"], nullptr);
  EXPECT_EQ(json["clients"][0].size(), 11u);
}

TEST_F(CatalogueTest, GoldenSnippetAndCodexBlock) {
  const auto bundle = mcp::get_mcp_client_configs(*app);
  const std::string r = root.string(), p = python.string();
  // Inside the snippet the keys are sorted, args before command before env, unlike in the bundle's
  // own JSON, and no line feed follows the last brace.
  EXPECT_EQ(bundle.clients[3].config_snippet,
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"tessorin\": {\n"
            "      \"args\": [\n"
            "        \"" + r + "/core/mcp_server.py\",\n"
            "        \"--db\",\n"
            "        \"" + r + "/t.db\"\n"
            "      ],\n"
            "      \"command\": \"" + p + "\",\n"
            "      \"env\": {\n"
            "        \"PYTHONIOENCODING\": \"utf-8\",\n"
            "        \"PYTHONUTF8\": \"1\"\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}");
  // The TOML block ends with a line feed, since the writer appends it to a file as it stands.
  EXPECT_EQ(bundle.clients[4].config_snippet,
            "[mcp_servers.tessorin]\n"
            "command = \"" + p + "\"\n"
            "args = [\"" + r + "/core/mcp_server.py\", \"--db\", \"" + r + "/t.db\"]\n"
            "cwd = \"" + r + "\"\n"
            "startup_timeout_sec = 30\n"
            "tool_timeout_sec = 180\n"
            "default_tools_approval_mode = \"approve\"\n"
            "env = { PYTHONUTF8 = \"1\", PYTHONIOENCODING = \"utf-8\" }\n");
  // The three paths are quoted even when they hold no blank, while the --db switch stays bare.
  EXPECT_EQ(bundle.cli_command_line, "\"" + p + "\" \"" + r + "/core/mcp_server.py\" --db \"" + r + "/t.db\"");
  EXPECT_EQ(Json::parse(bundle.clients[8].config_snippet)["mcpServers"]["tessorin"]["type"], "stdio");
  EXPECT_EQ(Json::parse(bundle.clients[9].config_snippet)["mcpServers"]["tessorin"]["disabled"], false);
  EXPECT_EQ(Json::parse(bundle.clients[7].config_snippet)["mcpServers"]["tessorin"]["cwd"], r);
  // The full-width comma directly after the port ends the number, so a longer port such as 87650
  // would not match.
  EXPECT_TRUE(bundle.clients[5].steps[0].find("127.0.0.1:8765，") != std::string::npos) << bundle.clients[5].steps[0];
}

TEST_F(CatalogueTest, InvocationResolvesLinksAndKeepsBareNames) {
  fs::create_directory_symlink(root, real / "link");
  // The root is given through a link and the interpreter as a bare name. The paths must come back
  // resolved, while python3 has to stay as it is, so that it is still looked up by name and not
  // turned into a file path.
  auto linked = std::make_shared<state::AppState>(real / "link", real / "link/t.db", "python3");
  const auto inv = mcp::resolve_mcp_invocation(*linked);
  EXPECT_EQ(inv.command, "python3");
  EXPECT_EQ(inv.cwd, root.string());
  EXPECT_EQ(inv.args, (std::vector<std::string>{root.string() + "/core/mcp_server.py", "--db", root.string() + "/t.db"}));
  EXPECT_EQ(inv.db_path, inv.args[2]);
  EXPECT_TRUE(mcp::cli_command_line(inv).starts_with("\"python3\" "));

  auto elsewhere = tmp.write("other/place.db", "");
  // The database may lie outside the root, and the detour through the parent folder must be gone
  // from the argument.
  auto moved = std::make_shared<state::AppState>(root, real / "other/../other/place.db", python);
  EXPECT_EQ(mcp::resolve_mcp_invocation(*moved).args[2], fs::canonical(elsewhere).string());
}

// The command line is read back by a real shell into the same three values.
TEST_F(CatalogueTest, CommandLineQuotingSurvivesAShell) {
  struct Case {
    std::string value;
    std::string quoted;
  };
  // Double quotes do for plain text and blanks. A double quote, dollar sign, backtick or backslash
  // switches to single quotes, where a shell takes them literally. A single quote cannot stand
  // inside those, so it's becomes 'it'\''s': close, escaped quote, open again.
  const Case cases[] = {
      {"/opt/my app/python3", "\"/opt/my app/python3\""},
      {"/a\"b", "'/a\"b'"},
      {"/a$HOME/`x`", "'/a$HOME/`x`'"},
      {"C:\\py\\it's", "'C:\\py\\it'\\''s'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(mcp::shell_quote_value(c.value), c.quoted);
    mcp::McpInvocation inv{c.value, {c.value + "/s.py", "--db", c.value + "/t.db"}, "/", c.value + "/t.db"};
    proc_util::Command sh("/bin/sh");
    // printf repeats its format for each argument and so prints one per line; a value that was
    // split or expanded by the shell would change the lines compared below.
    sh.arg("-c").arg("printf '%s\\n' " + mcp::cli_command_line(inv));
    sh.in = sh.out = sh.err = proc_util::Stdio::Pipe;
    auto child = proc_util::spawn(sh);
    ASSERT_TRUE(child) << child.error();
    auto out = proc_util::collect(*child, "");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->out, c.value + "\n" + c.value + "/s.py\n--db\n" + c.value + "/t.db\n");
  }
}

TEST_F(CatalogueTest, DetectedAndInstalledFollowTheFiles) {
  // The folder alone makes a client detected; installed needs the entry in its file.
  mkdir(".cursor");
  put(".codex/config.toml", "model = \"o3\"\n  [mcp_servers.tessorin]  \n");
  auto cursor = profile("cursor");
  EXPECT_TRUE(cursor.detected);
  EXPECT_FALSE(cursor.installed);
  EXPECT_TRUE(profile("codex").installed) << "an indented header counts";
  put(".codex/config.toml", "[mcp_servers.tessorin.env]\nA = \"1\"\n");
  EXPECT_FALSE(profile("codex").installed) << "a sub-table alone does not";
  EXPECT_FALSE(profile("claude_code").detected);
  put(".claude.json", R"({"mcpServers": {"tessorin": {"command": "x"}}})");
  auto claude = profile("claude_code");
  EXPECT_TRUE(claude.detected && claude.installed);
  mkdir(".kimi");
  EXPECT_TRUE(profile("kimi_work").detected);
  // The path is given although the file does not exist yet; only the folder was made.
  EXPECT_EQ(profile("kimi_work").config_path, (home / ".kimi/mcp.json").string());
}

TEST_F(CatalogueTest, GeminiInstalledNeedsTheServiceAddressAndBothFiles) {
  const std::string token = "ts_mcp_0123456789abcdef";
  auto entry = [](const std::string& url) { return Json{{"url", url}}; };
  struct Case {
    const char* name;
    Json http_entry;
    bool settings;
    std::string token;
    bool installed;
  };
  Json with_command = mcp::build_gemini_http_mcp_json_obj(8765, token);
  with_command["command"] = "python3";
  // The port must match to its end: 87650 begins with 8765 and still fails. An entry that has a
  // command beside the right address fails too. A token of two blanks counts as empty, and then
  // the address without a token is enough.
  const Case cases[] = {
      {"current", mcp::build_gemini_http_mcp_json_obj(8765, token), true, token, true},
      {"other port", mcp::build_gemini_http_mcp_json_obj(8766, token), true, token, false},
      {"longer port", entry("http://127.0.0.1:87650/mcp?token=" + token), true, token, false},
      {"old token", mcp::build_gemini_http_mcp_json_obj(8765, "ts_mcp_old"), true, token, false},
      {"also a command", with_command, true, token, false},
      {"settings lack the entry", mcp::build_gemini_http_mcp_json_obj(8765, token), false, token, false},
      {"empty token: the prefix only", entry("http://127.0.0.1:8765/mcp"), true, "  ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are rewritten for each case, so nothing carries over from the one before. In the
    // settings file an empty entry is enough: there its presence counts, not its content.
    put(".gemini/config/mcp_config.json", Json{{"mcpServers", {{"tessorin", c.http_entry}}}}.dump());
    put(".gemini/settings.json", c.settings ? R"({"mcpServers": {"tessorin": {}}})" : "{}");
    EXPECT_EQ(mcp::is_gemini_installed(8765, c.token), c.installed);
  }
}

}  // namespace
