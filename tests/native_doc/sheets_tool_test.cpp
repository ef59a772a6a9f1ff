// ts-sheets, the decoders as the engine runs them: a real child process of
// the built tool, its output against the decoders called in process.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>

#include "native_doc/spreadsheet.h"
#include "native_doc/workbook_writer.h"
#include "proc_util/io.h"
#include "proc_util/process.h"
#include "support/process_probe.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"

namespace {

struct ToolRun {
  int code = -1;
  std::string out, err;
};

// The tool's run; under `prlimit` with that address-space limit when one is given.
ToolRun run_tool(const std::vector<std::string>& args, std::optional<std::uint64_t> address_space = {}) {
  const char* tool = std::getenv("TS_SHEETS");
  const char* build = std::getenv("TESSORIN_BUILD_DIR");
  const std::string program = tool ? tool : std::string(build ? build : ".") + "/ts-sheets";
  proc_util::Command cmd =
      address_space ? testsupport::with_address_space_limit(program, *address_space) : proc_util::Command(program);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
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

// A 415 KB workbook whose one shared string of 1 MiB filled 200,000 cells
// made the tool grow by 90 MB a second without an answer. Each way a
// workbook reuses a text, and blank cells between two far apart, now end
// at the sheet set's bound with the decoder's message: for files this small,
// the floor of the bound relative to their size.
TEST(SheetsTool, SmallWorkbookTakingAllMemoryIsRefusedAtItsBound) {
  testsupport::TempDir dir;
  const std::string mib(1u << 20, 'a');
  const std::string corners = "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"50000\">"
                              "<c r=\"IV50000\"><v>2</v></c></row></sheetData>";
  const std::string text = "无法打开电子表格: 单元格文字过多（合计超过 ";
  const std::string text_ratio = " MiB：上限为文件大小的 100 倍，至少 32 MiB）\n";
  struct Case { const char* name; std::string bytes, err; };
  const Case cases[] = {
      {"shared.xlsx", testwb::xlsx_reused_string(mib, 200'000), text},
      {"shared.xls", testwb::xls_reused_string(std::string(40'000, 'a'), 40'000), text},
      {"shared.xlsb", testwb::xlsb_reused_string(mib, 200'000), text},
      {"repeated.ods", testwb::ods_repeated_cell(std::string(native_doc::kMaxCellChars, 'a'), 50'000, 256), text},
      {"corners.xlsx", testwb::xlsx_bytes({{"A", corners}, {"B", corners}, {"C", corners}}),
       "无法打开电子表格: 单元格与合并区域过多（合计超过 2000000 个：上限为文件每字节 16 个，至少 2000000 个）\n"},
  };
  for (const auto& c : cases) {
    auto run = run_tool({"sheets", testwb::write_bytes(dir / c.name, c.bytes).string()});
    EXPECT_EQ(run.code, 1) << c.name << ": " << run.err;
    if (c.err == text) {
      EXPECT_TRUE(run.err.starts_with(text) && run.err.ends_with(text_ratio)) << c.name << ": " << run.err;
    } else {
      EXPECT_EQ(run.err, c.err) << c.name;
    }
    EXPECT_EQ(run.out, "") << c.name;
  }
  EXPECT_LT(std::filesystem::file_size(dir / "shared.xlsx"), 512u << 10);
}

// The two workbooks that grew to gigabytes: a 96 KB xlsx that the tool read
// for a minute into 1.05 GB of output at a peak of 4 GB, and a 600-byte
// ods that made 269 MB of it. The tool now refuses both at the floor of the
// bound relative to their size, printing nothing, within 512 MiB of address
// space.
TEST(SheetsTool, SmallWorkbookGrowingToGigabytesIsRefusedAtItsRatio) {
  testsupport::TempDir dir;
  struct Case { const char* name; std::string bytes, err; };
  const Case cases[] = {
      {"expands.xlsx", testwb::xlsx_long_string_in_many_cells(),
       "无法打开电子表格: 单元格文字过多（合计超过 32 MiB：上限为文件大小的 100 倍，至少 32 MiB）\n"},
      {"expands.ods", testwb::ods_repeated_into_millions(),
       "无法打开电子表格: 单元格与合并区域过多（合计超过 2000000 个：上限为文件每字节 16 个，至少 2000000 个）\n"},
  };
  for (const auto& c : cases) {
    const auto book = testwb::write_bytes(dir / c.name, c.bytes);
    EXPECT_LT(std::filesystem::file_size(book), 128u << 10) << c.name;
    auto run = testsupport::kSanitized ? run_tool({"sheets", book.string()})
                                       : run_tool({"sheets", book.string()}, 512ull << 20);
    EXPECT_EQ(run.code, 1) << c.name << ": " << run.err;
    EXPECT_EQ(run.err, c.err) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
  }
  // A workbook as people make them prints whole.
  const auto ledger = testwb::write_bytes(dir / "台账.xlsx", testwb::realistic_xlsx(2'000));
  auto run = run_tool({"sheets", ledger.string()});
  EXPECT_EQ(run.code, 0) << run.err;
  auto expected = native_doc::parse_excel_file(ledger.string());
  ASSERT_TRUE(expected.has_value()) << expected.error();
  EXPECT_EQ(expected->at(0).rows.size(), 2'000u);
  EXPECT_EQ(run.out, native_doc::sheets_file_text(*expected));
}

// Under an address-space limit the same workbook ended the tool with an
// uncaught std::bad_alloc; running out of memory is now its message. (It
// carries a picture of 6 MiB, so that the bounds for its size let it grow
// past the limit.)
TEST(SheetsTool, RunningOutOfMemoryAnswersAMessage) {
  SKIP_ADDRESS_SPACE_LIMIT_UNDER_SANITIZERS();
  testsupport::TempDir dir;
  const auto book = testwb::write_bytes(
      dir / "shared.xlsx", testwb::xlsx_reused_string(std::string(1u << 20, 'a'), 200'000,
                                                      {{"xl/media/image1.png", testwb::incompressible_bytes(6u << 20)}}));
  auto run = run_tool({"sheets", book.string()}, 512ull << 20);
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_EQ(run.err, "无法打开电子表格: 内存不足\n");
  EXPECT_EQ(run.out, "");
}

}  // namespace
