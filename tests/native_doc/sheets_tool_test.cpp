// ts-sheets, the decoders as the engine runs them: a real child process of
// the built tool, its output against the decoders called in process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "native_doc/spreadsheet.h"
#include "native_doc/workbook_writer.h"
#include "proc_util/io.h"
#include "proc_util/process.h"
#include "support/temp_dir.h"

namespace {

struct ToolRun {
  int code = -1;
  std::string out, err;
};

ToolRun run_tool(const std::vector<std::string>& args) {
  const char* tool = std::getenv("TS_SHEETS");
  const char* build = std::getenv("TESSORIN_BUILD_DIR");
  proc_util::Command cmd(tool ? tool : std::string(build ? build : ".") + "/ts-sheets");
  cmd.args = args;
  cmd.in = proc_util::Stdio::Null;
  cmd.out = cmd.err = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(cmd);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error());
  if (!child) return {};
  auto out = proc_util::collect(*child, "");
  EXPECT_TRUE(out.has_value());
  return out ? ToolRun{out->status.code, out->out, out->err} : ToolRun{};
}

TEST(SheetsTool, PrintsTheSheetsFileTheImportWrites) {
  for (const char* f : {"book.xlsx", "book.xls", "book.ods", "book.xlsb"}) {
    auto expected = native_doc::parse_excel_file(testwb::fixture(f));
    ASSERT_TRUE(expected.has_value()) << f;
    auto run = run_tool({"sheets", testwb::fixture(f)});
    EXPECT_EQ(run.code, 0) << f << ": " << run.err;
    EXPECT_EQ(run.out, native_doc::sheets_file_text(*expected)) << f;
    EXPECT_EQ(run.err, "") << f;
  }
}

TEST(SheetsTool, DecodesTextAsTheApplicationDoes) {
  testsupport::TempDir dir;
  struct Case { std::string bytes, text; };
  const Case cases[] = {
      {"\xD6\xD0\xCE\xC4", "中文"},                                  // strict GB18030
      {"\x82\xB1\x82\xF1\x82\xC9\x82\xBF\x82\xCD", "こんにちは"},    // Shift_JIS by its kana
      {std::string("\xFF\xFEh\0i\0", 6), "hi"},                       // UTF-16LE with its mark
      {"\xEF\xBB\xBFplain", "plain"},
      {"abc\xFF", "abc\xEF\xBF\xBD"},                                 // lossy GB18030
  };
  for (const auto& c : cases) {
    auto run = run_tool({"text", dir.write("t.txt", c.bytes).string()});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, native_doc::decode_text_bytes(c.bytes).text);
    EXPECT_EQ(run.out, c.text);
  }
}

TEST(SheetsTool, FailsWithTheDecodersReasonOnOneLine) {
  testsupport::TempDir dir;
  const auto big = dir.write("big.txt", std::string((32u << 20) + 1, 'a'));
  const auto excel95 = testwb::write_bytes(dir / "old.xls", testwb::cfb_bytes("Book", "x"));
  struct Case { std::vector<std::string> args; int code; std::string err; };
  const Case cases[] = {
      {{"sheets", excel95.string()}, 1, "无法打开电子表格: 不支持 Excel 95 及更早版本的工作簿\n"},
      {{"sheets", (dir / "none.xlsx").string()}, 1, "无法打开电子表格: No such file or directory\n"},
      {{"text", big.string()}, 1, "无法读取文本文件: 文件超过 32 MiB\n"},
      {{"text"}, 2, "usage: ts-sheets sheets|text FILE\n"},
      {{"pdf", big.string()}, 2, "usage: ts-sheets sheets|text FILE\n"},
  };
  for (const auto& c : cases) {
    auto run = run_tool(c.args);
    EXPECT_EQ(run.code, c.code) << c.args[0];
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
  // A file of exactly 32 MiB is still decoded.
  std::filesystem::resize_file(big, 32u << 20);
  auto run = run_tool({"text", big.string()});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out.size(), 32u << 20);
}

}  // namespace
