// The Codex TOML table: the line filter, merge and removal on real files,
// and the written block read back by Python's TOML reader.
#include "mcp/codex_config.h"
#include "mcp/entries.h"
#include "mcp_fixture.h"
#include "proc_util/io.h"
#include "proc_util/process.h"

namespace {

using namespace mcptest;

// The tests run Codex configuration text through the line filter, let merge and removal rewrite
// real files, and compare the result and its backup as exact text. The block built here from fixed
// arguments is what merge has to append and what removal has to take out again. The last test goes
// the other way and compares parsed values, which shows that the quoting is valid TOML and not
// merely stable.
const std::string kBlock = mcp::build_codex_toml_block("/usr/bin/python3", {"/d/core/mcp_server.py", "--db", "/d/t.db"}, "/d");

class CodexWriterTest : public HomeTest {};

TEST_F(CodexWriterTest, LineFilterCutsOnlyTheProgramsTables) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  // A cut runs from our header to the next header that is not ours, so in the first case the
  // comment, the blank line and the env sub-table go, and copying resumes at [mcp_servers.other].
  // Brackets inside a value do not count as a header: z = [3] stays cut and list = [1, 2] stays
  // kept. CR LF becomes LF, and the result has no final line feed.
  const Case cases[] = {
      {"table in the middle with sub-table and comments",
       "model = \"o3\"\n\n[mcp_servers.tessorin]\ncommand = \"old\"\n# mine\n\n[mcp_servers.tessorin.env]\nA = \"1\"\n"
       "[mcp_servers.other]\ncommand = \"x\"\n",
       "model = \"o3\"\n\n[mcp_servers.other]\ncommand = \"x\""},
      {"CR LF line ends", "a = 1\r\n[mcp_servers.tessorin]\r\nx = 1\r\n[b]\r\nc = 2\r\n", "a = 1\n[b]\nc = 2"},
      {"quoted key and a header comment", "[mcp_servers.\"tessorin\"] # added\nx = 1\n  [mcp_servers.tessorin]  # again\ny = 2\n",
       ""},
      {"a server whose name only begins like ours", "[mcp_servers.tessorin_other]\nx = 1\n",
       "[mcp_servers.tessorin_other]\nx = 1"},
      {"a key line is no header", "[a]\nlist = [1, 2]\n[mcp_servers.tessorin]\nz = [3]\n", "[a]\nlist = [1, 2]"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::filter_codex_lines(c.before), c.after) << c.name;
}

TEST_F(CodexWriterTest, MergeKeepsOneTableAtTheEnd) {
  const fs::path file = home / ".codex/config.toml";
  // The file does not exist yet, so there is nothing to back up.
  ASSERT_TRUE(mcp::merge_codex_toml_block(file, kBlock));
  EXPECT_EQ(read(".codex/config.toml"), kBlock) << "folder and file created";
  EXPECT_FALSE(exists(".codex/config.toml.bak"));

  put(".codex/config.toml", "[mcp_servers.tessorin]\ncommand = \"old\"\n\n[profile]\nname = \"p\"\n");
  ASSERT_TRUE(mcp::merge_codex_toml_block(file, kBlock));
  // The second merge must find the block of the first and put it back in the same place, with one
  // blank line before it, or repeated installs would make the file grow.
  ASSERT_TRUE(mcp::merge_codex_toml_block(file, kBlock));
  EXPECT_EQ(read(".codex/config.toml"), "[profile]\nname = \"p\"\n\n" + kBlock);
  // The backup holds the text before the second merge, which already had the new block; the old
  // table is gone from it.
  EXPECT_EQ(read(".codex/config.toml.bak"), "[profile]\nname = \"p\"\n\n" + kBlock);
}

TEST_F(CodexWriterTest, RemovalOfTheOnlyTableLeavesAnEmptyFile) {
  const fs::path file = put(".codex/config.toml", kBlock);
  ASSERT_TRUE(mcp::remove_codex_toml_block(file));
  // The file is emptied, not deleted.
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_EQ(read(".codex/config.toml.bak"), kBlock);

  put(".codex/config.toml", "a = 1\n\n" + kBlock);
  ASSERT_TRUE(mcp::remove_codex_toml_block(file));
  // The blank line that set the block apart goes with it, and one line feed ends the remaining
  // text.
  EXPECT_EQ(read(".codex/config.toml"), "a = 1\n");

  // A missing file counts as success, and neither it nor its folder is created on the way.
  ASSERT_TRUE(mcp::remove_codex_toml_block(home / ".nothing/config.toml"));
  EXPECT_FALSE(exists(".nothing"));
}

TEST_F(CodexWriterTest, InstalledTestReadsTheHeaderLine) {
  struct Case {
    const char* text;
    bool installed;
  };
  // Blanks around the header and a comment after it are allowed. A sub-table header is another
  // table, and a commented header is no header, so neither counts as installed.
  const Case cases[] = {
      {"[mcp_servers.tessorin]\n", true},
      {"a = 1\r\n   [mcp_servers.tessorin]   \r\n", true},
      {"[mcp_servers.tessorin] # by the program\n", true},
      {"[mcp_servers.tessorin.env]\nA = \"1\"\n", false},
      {"# [mcp_servers.tessorin]\n", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mcp::is_codex_tessorin_installed(put("c.toml", c.text)), c.installed) << c.text;
  EXPECT_FALSE(mcp::is_codex_tessorin_installed(home / "none.toml"));
}

TEST_F(CodexWriterTest, TomlQuoteEscapesWhatTomlRequires) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {R"(C:\a "b")", R"("C:\\a \"b\"")"},
      {"line\nfeed\ttab\r", R"("line\nfeed\ttab\r")"},
      {std::string("nul\0del\x7f", 8), R"("nul\u0000del\u007F")"},
      {"案件", "\"案件\""},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::toml_quote(c.in), c.out) << c.in;
}

// Python's own TOML reader gives back the very values that were written.
TEST_F(CodexWriterTest, BlockReadsBackThroughTomllib) {
  // Quotes, backslashes, a line feed, a tab and a DEL character are put in on purpose, since these
  // are what a wrong escape would break.
  const std::string command = "/opt/py \"3\"/bin/python3";
  const std::vector<std::string> args = {"C:\\engine\\mcp_server.py", "--db", "/data/line\nfeed\t\x7f/案件.db"};
  const std::string cwd = "/data/it's";
  const fs::path file = put(".codex/config.toml", "model = \"o3\"\n");
  ASSERT_TRUE(mcp::merge_codex_toml_block(file, mcp::build_codex_toml_block(command, args, cwd)));

  proc_util::Command py("/usr/bin/python3");
  // tomllib reads from a binary stream, hence 'rb'. Printing the document as JSON brings the
  // values back for comparison without a TOML reader on this side.
  py.arg("-c").arg(
      "import json, sys, tomllib\n"
      "doc = tomllib.load(open(sys.argv[1], 'rb'))\n"
      "print(json.dumps(doc, ensure_ascii=False))\n");
  py.arg(file.string());
  py.in = py.out = py.err = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(py);
  ASSERT_TRUE(child) << child.error();
  auto out = proc_util::collect(*child, "");
  ASSERT_TRUE(out) << out.error();
  // Python exits with an error when the file does not parse, and its message is shown here.
  ASSERT_TRUE(out->status.success()) << out->err;
  const Json doc = Json::parse(out->out);
  const Json& table = doc["mcp_servers"]["tessorin"];
  EXPECT_EQ(doc["model"], "o3");
  EXPECT_EQ(table["command"], command);
  EXPECT_EQ(table["args"], Json(args));
  EXPECT_EQ(table["cwd"], cwd);
  EXPECT_EQ(table["startup_timeout_sec"], 30);
  EXPECT_EQ(table["tool_timeout_sec"], 180);
  EXPECT_EQ(table["default_tools_approval_mode"], "approve");
  EXPECT_EQ(table["env"], (Json{{"PYTHONUTF8", "1"}, {"PYTHONIOENCODING", "utf-8"}}));
}

}  // namespace
