// The JSON configuration writers: merge, removal and the installed test,
// on real files in a temporary home.
#include <sys/resource.h>

#include <csignal>

#include "mcp/config_file.h"
#include "mcp/entries.h"
#include "mcp/json_config.h"
#include "mcp_fixture.h"

namespace {

using namespace mcptest;

// Runs the JSON merge, removal and installed check on real files below the temporary home, then
// compares the resulting text, backups, permission bits and error messages. A typical test seeds a
// file, calls one writer, and reads back both the file and the .bak beside it. A refused call must
// leave the seeded file as it was. This entry is what the merges write, and with_entry puts the
// same one into the expected documents, so both sides change together. The Gemini tests at the end
// use an entry made of a URL and a token instead.
const Json kEntry = mcp::build_mcp_server_json_obj("/usr/bin/python3", {"/data/core/mcp_server.py", "--db", "/data/t.db"});

// Takes the document by value, so the caller's copy stays as it was. Indexing creates mcpServers
// when it is absent, and an existing tessorin entry is replaced whole, which is also what a merge
// must do.
Json with_entry(Json doc) {
  doc["mcpServers"]["tessorin"] = kEntry;
  return doc;
}

// Counts direct entries only, folders included. Tests use it to show that no temporary file was
// left behind.
std::size_t files_in(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

class JsonWriterTest : public HomeTest {};

TEST_F(JsonWriterTest, MergeEdgesLeaveTheFileAsExpected) {
  // The keys are deliberately out of order and the old entry has a key that kEntry lacks, so the
  // case shows sorting, the survival of other servers, and replacement rather than a
  // field-by-field merge.
  const std::string others =
      R"({"zeta": 1, "mcpServers": {"other": {"command": "x"}, "tessorin": {"old": true, "command": "o"}}, "alpha": {"b": 1, "a": 2}})";
  const Json merged_others = with_entry(Json::parse(R"({"alpha": {"a": 2, "b": 1}, "zeta": 1, "mcpServers": {"other": {"command": "x"}}})"));
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nothing: no file, no folder
    std::optional<std::string> error;   // the message's beginning
    std::optional<Json> after;          // nothing: the file is unchanged
    // Whether mcp.json.bak must exist afterwards; if so, it holds the exact earlier bytes.
    bool backup;
  };
  const Case cases[] = {
      {"missing file in a missing folder", std::nullopt, std::nullopt, with_entry(Json::object()), false},
      {"white space only", " \n\t\n", std::nullopt, with_entry(Json::object()), true},
      {"comment", "{\"a\": 1 // note\n}", "原 JSON 配置文件语法有误，已中止写入以免覆盖: ", std::nullopt, false},
      {"trailing comma", R"({"a": 1,})", "原 JSON 配置文件语法有误，已中止写入以免覆盖: ", std::nullopt, false},
      {"repeated key", R"({"mcpServers": {}, "mcpServers": {"x": {}}})",
       "原 JSON 配置文件语法有误，已中止写入以免覆盖: duplicate field `mcpServers`", std::nullopt, false},
      {"root is an array", "[1, 2]", "原配置文件根节点不是 JSON 对象，已中止写入", std::nullopt, false},
      {"mcpServers is a string", R"({"mcpServers": "x"})", "原配置中 mcpServers 字段不是对象，已中止写入", std::nullopt,
       false},
      {"not UTF-8", "{\"a\": \"\xff\"}", "读取原配置失败: stream did not contain valid UTF-8", std::nullopt, false},
      {"other servers and settings", others, std::nullopt, merged_others, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as a folder name, so a backup from one case can't be mistaken for that
    // of another.
    const fs::path dir = home / c.name;
    const fs::path file = dir / "sub" / "mcp.json";
    // Without earlier text nothing is written, so the folders are missing too and the merge has to
    // create them.
    if (c.before) tmp.write("home/" + std::string(c.name) + "/sub/mcp.json", *c.before);
    auto r = mcp::merge_json_mcp_value(file, kEntry);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(*c.error)) << r.error();
    } else {
      ASSERT_TRUE(r) << r.error();
    }
    const std::string text = testsupport::read_file(file);
    if (c.after) {
      const Json& expected = *c.after;
      // Equality of parsed values ignores layout and key order, so the raw text is compared as
      // well.
      auto reread = util::parse_json_strict(text);
      ASSERT_TRUE(reread) << text;
      EXPECT_EQ(*reread, expected);
      EXPECT_EQ(text, util::dump_pretty(expected)) << "pretty, keys sorted, one line feed at the end";
    } else {
      EXPECT_EQ(text, c.before.value_or(""));
    }
    const fs::path bak = dir / "sub" / "mcp.json.bak";
    EXPECT_EQ(fs::exists(bak), c.backup);
    if (c.backup) {
      EXPECT_EQ(testsupport::read_file(bak), *c.before);
    }
  }
  EXPECT_NE(read("other servers and settings/sub/mcp.json").find("\"args\": [\n"), std::string::npos);
  EXPECT_EQ(read("other servers and settings/sub/mcp.json").find("\"old\""), std::string::npos)
      << "the old entry is replaced whole";
}

// Removal differs from merging on blank input: a merge starts a white-space-only file afresh,
// while removal reports an empty file as a parse error. A missing file counts as already removed.
TEST_F(JsonWriterTest, RemovalEdges) {
  const fs::path missing = home / "none" / "mcp.json";
  ASSERT_TRUE(mcp::remove_json_mcp_entry(missing));
  EXPECT_FALSE(fs::exists(missing.parent_path())) << "nothing is created";

  auto empty = put("empty/mcp.json", "");
  auto r = mcp::remove_json_mcp_entry(empty);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("原 JSON 配置解析失败: ")) << r.error();
  EXPECT_FALSE(exists("empty/mcp.json.bak"));

  // Even with no entry to remove, the file is rewritten in the pretty form and its compact
  // original goes to the backup.
  const std::string absent = R"({"b": 1, "mcpServers": {"x": {}}})";
  auto without = put("absent/mcp.json", absent);
  ASSERT_TRUE(mcp::remove_json_mcp_entry(without));
  EXPECT_EQ(read("absent/mcp.json"), util::dump_pretty(Json::parse(absent))) << "rewritten in the file form";
  EXPECT_EQ(read("absent/mcp.json.bak"), absent);

  // Only the entry goes; mcpServers stays behind as an empty object.
  auto present = put("present/.claude.json", with_entry(Json{{"k", "v"}}).dump());
  ASSERT_TRUE(mcp::remove_json_mcp_entry(present));
  EXPECT_EQ(json_at("present/.claude.json"), (Json{{"k", "v"}, {"mcpServers", Json::object()}}));
  EXPECT_TRUE(exists("present/.claude.json.bak"));
}

// An empty object is enough to count as installed, but a string or an array is not. The row with
// the trailing comma holds a proper entry and still yields false, because the whole file has to
// parse.
TEST_F(JsonWriterTest, InstalledOnlyForAnObjectEntry) {
  struct Case {
    const char* text;
    bool installed;
  };
  const Case cases[] = {
      {R"({"mcpServers": {"tessorin": {}}})", true},
      {R"({"mcpServers": {"tessorin": "x"}})", false},
      {R"({"mcpServers": {"tessorin": []}})", false},
      {R"({"mcpServers": []})", false},
      {R"({"mcpServers": {"tessorin": {}},})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mcp::is_json_tessorin_installed(put("t.json", c.text)), c.installed);
  }
  EXPECT_FALSE(mcp::is_json_tessorin_installed(home / "missing.json"));
}

TEST_F(JsonWriterTest, ModesAreKeptAndNewFilesAreOwnerOnly) {
  // With the mask cleared, the 0600 below can only come from the writer. Under a mask of 077, a
  // file created with 0666 would also end up as 0600 and hide a mistake.
  const mode_t old_mask = ::umask(0);
  auto fresh = mcp::merge_json_mcp_value(home / "new/mcp.json", kEntry);
  ::umask(old_mask);
  // The mask is restored before this assertion, because a failed ASSERT returns at once and would
  // leave later tests running with mask 0.
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(mode_of(home / "new/mcp.json"), 0600u) << "a new file may carry a token";

  // to_string prints decimal, so 0600 gives the folder m384 and 0644 gives m420.
  for (unsigned mode : {0600u, 0644u}) {
    SCOPED_TRACE(mode);
    auto file = put("m" + std::to_string(mode) + "/mcp.json", "{}");
    fs::permissions(file, static_cast<fs::perms>(mode));
    ASSERT_TRUE(mcp::merge_json_mcp_value(file, kEntry));
    EXPECT_EQ(mode_of(file), mode);
    EXPECT_EQ(mode_of(mcp::backup_path_for(file, "json.bak")), mode) << "the backup keeps the original's mode";
  }
}

TEST_F(JsonWriterTest, SymlinkedConfigIsWrittenThroughAndTheLinkKept) {
  // The real file lies outside the home folder, so its directory and that of the link can be
  // inspected separately.
  auto real = tmp.write("dotfiles/cursor.json", R"({"theme": "dark"})");
  mkdir(".cursor");
  fs::create_symlink(real, home / ".cursor/mcp.json");
  ASSERT_TRUE(mcp::merge_json_mcp_value(home / ".cursor/mcp.json", kEntry));
  EXPECT_TRUE(fs::is_symlink(home / ".cursor/mcp.json"));
  EXPECT_EQ(util::parse_json_lenient(testsupport::read_file(real)), with_entry(Json{{"theme", "dark"}}));
  // The backup lands beside the link, not beside the real file; the count of one below confirms
  // the latter.
  EXPECT_EQ(read(".cursor/mcp.json.bak"), R"({"theme": "dark"})");
  EXPECT_EQ(files_in(real.parent_path()), 1u) << "no temporary file is left beside the real file";
}

// Both writers must parse before they back up. In the other order, the truncated text would
// replace the last good backup.
TEST_F(JsonWriterTest, MalformedFileKeepsTheEarlierGoodBackup) {
  auto file = put("mcp.json", "{\"a\": ");
  put("mcp.json.bak", R"({"a": 1})");
  ASSERT_FALSE(mcp::merge_json_mcp_value(file, kEntry));
  ASSERT_FALSE(mcp::remove_json_mcp_entry(file));
  EXPECT_EQ(read("mcp.json"), "{\"a\": ");
  EXPECT_EQ(read("mcp.json.bak"), R"({"a": 1})");
}

// The write of the new text fails once the file grows past a size limit.
TEST_F(JsonWriterTest, FailedWriteLeavesTheFileIntact) {
  auto file = put("mcp.json", "{}");
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Crossing RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. Once ignored, the
  // write fails with EFBIG instead, and the writer can report it.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // The two-byte backup fits in 40 bytes, but the new text can't: the interpreter path (16) and
  // script path (24) fill that alone. Only the soft limit is lowered, so it can be raised again
  // without privileges.
  small.rlim_cur = 40;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = mcp::merge_json_mcp_value(file, kEntry);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  // Limit and signal handler are restored before the first assertion on the result, so a failure
  // can't leave them in force for other tests.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "写入配置文件失败: File too large");
  EXPECT_EQ(read("mcp.json"), "{}");
  EXPECT_EQ(files_in(home), 2u) << "the file and its backup; no temporary file";
}

TEST_F(JsonWriterTest, OversizedFileIsRefusedUnread) {
  auto file = put("big/mcp.json", "");
  // Growing the file by resizing reaches one byte past the limit without writing that much data.
  fs::resize_file(file, mcp::kMaxConfigBytes + 1);
  auto r = mcp::merge_json_mcp_value(file, kEntry);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "配置文件过大，已中止写入: " + file.string());
  EXPECT_EQ(fs::file_size(file), mcp::kMaxConfigBytes + 1);
  EXPECT_FALSE(mcp::is_json_tessorin_installed(file));
}

TEST_F(JsonWriterTest, RelativePathWithoutHomeIsRefused) {
  // The filesystem library doesn't expand the tilde, so this is a relative path whose first folder
  // is literally named "~".
  const fs::path relative = "~/.cursor/mcp.json";
  auto merged = mcp::merge_json_mcp_value(relative, kEntry);
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error(), "无法确定用户主目录，已中止写入");
  auto removed = mcp::remove_json_mcp_entry(relative);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "无法确定用户主目录，已中止写入");
  EXPECT_FALSE(fs::exists("~")) << "nothing is written under the working folder";
  EXPECT_FALSE(mcp::is_json_tessorin_installed(relative));
}

TEST_F(JsonWriterTest, GeminiEntryTrimsTheToken) {
  EXPECT_EQ(mcp::build_gemini_http_mcp_json_obj(8765, "  ts_mcp_abc \n"),
            Json::parse(R"({"url": "http://127.0.0.1:8765/mcp?token=ts_mcp_abc",
                            "headers": {"Authorization": "Bearer ts_mcp_abc"}})"));
  // A blank token drops the query from the URL, but the header stays, with nothing after "Bearer
  // ".
  EXPECT_EQ(mcp::build_gemini_http_mcp_json_obj(9000, " "),
            Json::parse(R"({"url": "http://127.0.0.1:9000/mcp", "headers": {"Authorization": "Bearer "}})"));
}

TEST_F(JsonWriterTest, GeminiRefreshTouchesOnlyAnInstalledEntry) {
  // With no tessorin entry the refresh must not write at all: the compact text stays byte for byte
  // and no backup appears.
  auto file = put(".gemini/config/mcp_config.json", R"({"mcpServers": {}})");
  mcp::sync_macos_gemini_http_entry_if_installed(9100, "ts_mcp_new_token");
  EXPECT_EQ(read(".gemini/config/mcp_config.json"), R"({"mcpServers": {}})");
  EXPECT_FALSE(exists(".gemini/config/mcp_config.json.bak"));

  // Installs port 8765 with the old token, so the refresh to 9100 has an entry to replace.
  ASSERT_TRUE(mcp::merge_json_mcp_value(file, mcp::build_gemini_http_mcp_json_obj(8765, "ts_mcp_old_token")));
  mcp::sync_macos_gemini_http_entry_if_installed(9100, "ts_mcp_new_token");
  EXPECT_EQ(json_at(".gemini/config/mcp_config.json")["mcpServers"]["tessorin"]["url"],
            "http://127.0.0.1:9100/mcp?token=ts_mcp_new_token");
}

}  // namespace
