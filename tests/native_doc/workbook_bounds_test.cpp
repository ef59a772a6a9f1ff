// A small workbook once took all memory: one long shared string used by
// many cells, copied for each. Every decoder now cuts a cell's text at the
// formats' own limit and counts what the sheets of a workbook hold together
// while it reads them; memory the file could make grow past its size stays
// bounded too.
#include <gtest/gtest.h>

#include "native_doc/spreadsheet.h"
#include "native_doc/workbook.h"
#include "native_doc/workbook_writer.h"
#include "support/process_probe.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"

namespace {

using native_doc::kMaxCellChars;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

std::expected<std::vector<native_doc::SpreadsheetSheet>, std::string> parse(
    const std::string& bytes, const native_doc::WorkbookLimits& limits = {}) {
  return native_doc::parse_workbook_bytes(std::make_shared<const std::string>(bytes), limits);
}

std::string cell_xml(const std::string& ref, const std::string& inner, const std::string& attrs = "") {
  return "<c r=\"" + ref + "\"" + attrs + ">" + inner + "</c>";
}

TEST(WorkbookBounds, CellTextIsCutAtTheCellLimit) {
  const std::string zh = repeat("甲", 40'000);  // three bytes a character
  const std::string want = repeat("甲", kMaxCellChars);
  struct Case { const char* kind; std::string bytes; };
  const Case cases[] = {
      {"xlsx shared", testwb::xlsx_reused_string(zh, 1)},
      {"xlsx inline", testwb::xlsx_bytes({{"S", "<sheetData><row>" + cell_xml("A1", "<is><t>" + zh + "</t></is>",
                                                                             " t=\"inlineStr\"") +
                                                      "</row></sheetData>"}})},
      {"xlsx formula text", testwb::xlsx_bytes({{"S", "<sheetData><row>" + cell_xml("A1", "<v>" + zh + "</v>", " t=\"str\"") +
                                                            "</row></sheetData>"}})},
      {"xls", testwb::xls_reused_string(zh, 1)},
      {"xlsb", testwb::xlsb_reused_string(zh, 1)},
      {"ods", testwb::ods_repeated_cell(zh, 1, 1)},
  };
  for (const auto& c : cases) {
    auto r = parse(c.bytes);
    ASSERT_TRUE(r.has_value()) << c.kind << ": " << r.error();
    ASSERT_EQ(r->at(0).rows.size(), 1u) << c.kind;
    EXPECT_TRUE(r->at(0).rows[0][0] == want) << c.kind << ": " << r->at(0).rows[0][0].size() << " bytes";
  }
  // An OpenDocument cell made of repeated spaces, and a delimited field.
  auto spaces = parse(testwb::ods_bytes("<table:table table:name=\"T\"><table:table-row><table:table-cell "
                                        "office:value-type=\"string\"><text:p>" +
                                        repeat("y<text:s text:c=\"10000\"/>", 5) +
                                        "</text:p></table:table-cell></table:table-row></table:table>"));
  ASSERT_TRUE(spaces.has_value()) << spaces.error();
  ASSERT_EQ(spaces->at(0).rows.size(), 1u);
  EXPECT_TRUE(spaces->at(0).rows[0][0] == repeat("y" + std::string(10'000, ' '), 5).substr(0, kMaxCellChars));
  testsupport::TempDir dir;
  auto csv = native_doc::parse_delimited_file(dir.write("t.csv", "a," + zh + "\n").string(), "csv");
  ASSERT_TRUE(csv.has_value()) << csv.error();
  EXPECT_TRUE(csv->first.rows[0][1] == want);
}

// The sheets of a workbook against a small budget: 4 MiB of text and
// 100,000 cells (or merged regions), counted over all its sheets.
TEST(WorkbookBounds, SheetSetPastItsBudgetIsRefused) {
  native_doc::WorkbookLimits small;
  small.text_bytes = 4u << 20;
  small.cells = 100'000;
  const std::string text = std::string(kMaxCellChars, 'a');
  const std::string too_much_text = "单元格文字过多（合计超过 4 MiB）";
  const std::string too_many_cells = "单元格与合并区域过多（合计超过 100000 个）";
  std::string inline_cells = "<sheetData><row>";
  for (int c = 0; c < 200; ++c) inline_cells += "<c t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
  inline_cells += "</row></sheetData>";
  // Two cells far apart: every cell between them is delivered, blank.
  const std::string corners = "<sheetData><row r=\"1\">" + cell_xml("A1", "<v>1</v>") + "</row><row r=\"50000\">" +
                              cell_xml("IV50000", "<v>2</v>") + "</row></sheetData>";
  const std::string half = "<sheetData><row>" + repeat("<c t=\"s\"><v>0</v></c>", 50) + "</row></sheetData>";
  std::string merges = "<sheetData><row>" + cell_xml("A1", "<v>1</v>") + cell_xml("B2", "<v>1</v>") +
                       "</row></sheetData><mergeCells>" + repeat("<mergeCell ref=\"A1:B2\"/>", 100'001) + "</mergeCells>";
  struct Case { const char* kind; std::string bytes, message; };
  const Case cases[] = {
      {"xlsx shared string in many cells", testwb::xlsx_reused_string(text, 200), too_much_text},
      {"xlsx inline strings", testwb::xlsx_bytes({{"S", inline_cells}}), too_much_text},
      {"xls shared string in many cells", testwb::xls_reused_string(text, 200), too_much_text},
      {"xlsb shared string in many cells", testwb::xlsb_reused_string(text, 200), too_much_text},
      {"ods cell repeated over columns", testwb::ods_repeated_cell(text, 1, 200), too_much_text},
      {"ods cell repeated over rows", testwb::ods_repeated_cell(text, 200, 1), too_much_text},
      {"text spread over sheets", testwb::xlsx_bytes({{"A", half}, {"B", half}, {"C", half}}, {text}), too_much_text},
      {"xlsx blank cells between two", testwb::xlsx_bytes({{"S", corners}}), too_many_cells},
      {"ods blank cells between two",
       testwb::ods_bytes("<table:table table:name=\"T\"><table:table-row><table:table-cell office:value-type=\"float\" "
                         "office:value=\"1\"/></table:table-row><table:table-row table:number-rows-repeated=\"49998\">"
                         "<table:table-cell table:number-columns-repeated=\"1024\"/></table:table-row><table:table-row>"
                         "<table:table-cell table:number-columns-repeated=\"255\"/><table:table-cell "
                         "office:value-type=\"float\" office:value=\"2\"/></table:table-row></table:table>"),
       too_many_cells},
      {"xlsx merged regions", testwb::xlsx_bytes({{"S", merges}}), too_many_cells},
  };
  for (const auto& c : cases) {
    auto r = parse(c.bytes, small);
    ASSERT_FALSE(r.has_value()) << c.kind;
    EXPECT_EQ(r.error(), c.message) << c.kind;
  }
  // Within the budget the same kinds read as always.
  auto fits = parse(testwb::xlsx_reused_string(text, 100), small);
  ASSERT_TRUE(fits.has_value()) << fits.error();
  EXPECT_EQ(fits->at(0).rows.size(), 1u);
  EXPECT_EQ(fits->at(0).total_cols, 100u);
}

// Repeated rows and columns of empty cells, styled or not, widen nothing
// and build nothing, however many they claim.
TEST(WorkbookBounds, RepeatedEmptyRowsAndColumnsBuildNothing) {
  auto r = parse(testwb::ods_bytes(
      "<table:table table:name=\"T\"><table:table-row><table:table-cell office:value-type=\"string\">"
      "<text:p>top</text:p></table:table-cell></table:table-row>"
      "<table:table-row table:number-rows-repeated=\"1048000\"><table:table-cell table:style-name=\"ce1\" "
      "table:number-columns-repeated=\"16384\"/></table:table-row>"
      "<table:table-row table:style-name=\"ro1\" table:number-rows-repeated=\"1048000\"/></table:table>"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->at(0).rows.size(), 1u);
  EXPECT_EQ(r->at(0).total_rows, 1u);
}

// A sheet's merge list is held up to its bound (here 3); past it the sheet
// has none, as when its list cannot be read.
TEST(WorkbookBounds, MergeListPastItsBoundIsDropped) {
  native_doc::WorkbookLimits limits;
  limits.sheet_merges = 3;
  const std::string sheet = "<sheetData><row>" + cell_xml("A1", "<v>1</v>") + cell_xml("B1", "<v>2</v>") +
                            "</row></sheetData><mergeCells>";
  auto many = parse(testwb::xlsx_bytes({{"S", sheet + repeat("<mergeCell ref=\"A1:B1\"/>", 4) + "</mergeCells>"}}), limits);
  ASSERT_TRUE(many.has_value()) << many.error();
  EXPECT_TRUE(many->at(0).merges.empty());
  auto bound = parse(testwb::xlsx_bytes({{"S", sheet + repeat("<mergeCell ref=\"A1:B1\"/>", 3) + "</mergeCells>"}}), limits);
  ASSERT_TRUE(bound.has_value()) << bound.error();
  EXPECT_EQ(bound->at(0).merges.size(), 3u);
}

// A tag that runs on past 4 MiB is refused: expat would hold all of it and
// read it again with every piece of the stream.
TEST(WorkbookBounds, OverlongXmlTagIsRefused) {
  auto r = parse(testwb::ods_bytes("<table:table table:name=\"" + std::string(16u << 20, 'n') + "\"/>"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "content.xml 无法读取: XML 标记过长（超过 4 MiB）");
}

// Memory the decoders once built in proportion to what a file says rather
// than to its size, read in a child whose address space may grow 32 MiB.
TEST(WorkbookBounds, DecodersHoldBoundedMemory) {
  SKIP_ADDRESS_SPACE_LIMIT_UNDER_SANITIZERS();
  constexpr std::uint64_t kRoom = 32u << 20;
  testsupport::TempDir dir;
  // A record of 4 million fields: only the first 256 are kept.
  std::string fields(4u << 20, ',');
  fields += "x\n1\n";
  const auto csv = dir.write("wide.csv", fields);
  fields = std::string();
  EXPECT_TRUE(testsupport::runs_within_memory(kRoom, [&] {
    auto r = native_doc::parse_delimited_file(csv.string(), "csv");
    return r && r->first.total_rows == 2 && r->first.rows.cols() == 256;
  })) << "csv";

  // An xlsb sheet part of 36 MB: its records are read as it inflates.
  std::string records = repeat(testwb::biff12_record(0x00, std::string(17, '\0')), (36u << 20) / 19);
  records += testwb::biff12_record(0x07, testwb::le32(0) + testwb::le32(0) + testwb::le32(0));
  const std::string xlsb = testwb::xlsb_bytes({"end"}, records);
  records = std::string();
  EXPECT_TRUE(testsupport::runs_within_memory(kRoom, [&] {
    auto r = parse(xlsb);
    return r && r->at(0).rows.size() == 1 && r->at(0).rows[0][0] == "end";
  })) << "xlsb";

  // A repeated OpenDocument row of 300,000 valued cells: the cells a sheet
  // can never show are not held.
  const std::string ods = testwb::ods_bytes(
      "<table:table table:name=\"T\"><table:table-row table:number-rows-repeated=\"2\">" +
      repeat("<table:table-cell office:value-type=\"float\" office:value=\"1\"/>", 300'000) +
      "</table:table-row></table:table>");
  EXPECT_TRUE(testsupport::runs_within_memory(kRoom, [&] {
    auto r = parse(ods);
    return r && r->at(0).rows.size() == 2 && r->at(0).total_cols == 256;
  })) << "ods";
}

const std::string kTextPastRatio = "：上限为文件大小的 100 倍，至少 32 MiB）";
const std::string kCellsPastRatio = "：上限为文件每字节 16 个，至少 2000000 个）";

// A 96 KB workbook whose one shared string of 30,000 characters filled
// 35,000 cells decoded to 1.05 GB of text, and an ods of 600 bytes to 25.6
// million cells: both within the absolute bounds, read for a minute in
// gigabytes. What a workbook builds is bounded by its size too, counted
// while it is read: the same kinds now end at a few tens of MiB.
TEST(WorkbookBounds, SmallWorkbookExpandingFarPastItsSizeIsRefusedAtItsRatio) {
  testsupport::TempDir dir;
  const std::string text(30'000, 'q');
  const std::vector<std::string> strings(1'100, std::string(kMaxCellChars, 's'));
  // Two cells far apart on each of three sheets: 38.4 million blanks between.
  const std::string corners = "<sheetData><row r=\"1\">" + cell_xml("A1", "<v>1</v>") + "</row><row r=\"50000\">" +
                              cell_xml("IV50000", "<v>2</v>") + "</row></sheetData>";
  // Not compressed, it is bounded by its size's share, past the floor.
  const std::string xls = testwb::xls_reused_string(text, 35'000);
  const std::string xls_share = "单元格文字过多（合计超过 " + std::to_string((xls.size() * 100) >> 20) + " MiB" + kTextPastRatio;
  const std::string text_floor = "单元格文字过多（合计超过 32 MiB" + kTextPastRatio;
  const std::string cell_floor = "单元格与合并区域过多（合计超过 2000000 个" + kCellsPastRatio;
  struct Case { const char* name; std::string bytes, reason; };
  const Case cases[] = {
      {"expands.xlsx", testwb::xlsx_long_string_in_many_cells(), text_floor},
      {"expands.ods", testwb::ods_repeated_into_millions(), cell_floor},
      {"shared.xlsb", testwb::xlsb_reused_string(text, 35'000), text_floor},
      {"corners.xlsx", testwb::xlsx_bytes({{"A", corners}, {"B", corners}, {"C", corners}}), cell_floor},
      // A table of shared strings far larger than the cells that use it.
      {"strings.xlsx", testwb::xlsx_bytes({{"S", "<sheetData><row><c t=\"s\"><v>0</v></c></row></sheetData>"}}, strings),
       text_floor},
      {"strings.xlsb", testwb::xlsb_bytes(strings, testwb::biff12_record(0x00, std::string(17, '\0')) +
                                                      testwb::biff12_record(0x07, testwb::le32(0) + testwb::le32(0) +
                                                                                      testwb::le32(0))),
       text_floor},
      {"shared.xls", xls, xls_share},
  };
  for (const auto& c : cases) {
    const auto path = testwb::write_bytes(dir / c.name, c.bytes);
    ASSERT_LT(c.bytes.size(), 1u << 20) << c.name;
    auto refused = [&] {
      auto r = native_doc::parse_excel_file(path.string());
      return !r && r.error() == "无法打开电子表格: " + c.reason;
    };
    // In a child whose address space may grow 192 MiB, where it can.
    EXPECT_TRUE(testsupport::kSanitized ? refused() : testsupport::runs_within_memory(192u << 20, refused)) << c.name;
  }

  // A csv whose one long record makes 50,000 short ones as wide as it is.
  std::string csv = std::string(255, ',') + "x\n";
  for (int i = 0; i < 50'000; ++i) csv += "1\n";
  auto wide = native_doc::parse_delimited_file(dir.write("wide.csv", csv).string(), "csv");
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error(), "无法读取表格文件: 单元格与合并区域过多（合计超过 2000000 个" + kCellsPastRatio);
}

// Workbooks as people make them stay whole with the floors taken away, the
// ratio alone bounding them, and read the same as with the floors.
TEST(WorkbookBounds, RealisticWorkbooksStayWholeUnderTheRatioAlone) {
  native_doc::WorkbookLimits ratio_only;
  ratio_only.text_ratio.floor = 0;
  ratio_only.cell_ratio.floor = 0;
  struct Case { const char* kind; std::string bytes; std::size_t rows; };
  const Case cases[] = {
      {"xlsx", testwb::realistic_xlsx(3'000), 3'000},
      {"ods", testwb::realistic_ods(3'000), 3'000 + 301},
  };
  for (const auto& c : cases) {
    auto whole = parse(c.bytes, ratio_only);
    ASSERT_TRUE(whole.has_value()) << c.kind << ": " << whole.error();
    EXPECT_EQ(whole->at(0).rows.size(), c.rows) << c.kind;
    EXPECT_EQ(whole->at(0).total_cols, 12u) << c.kind;
    auto usual = parse(c.bytes);
    ASSERT_TRUE(usual.has_value()) << c.kind;
    EXPECT_EQ(native_doc::sheets_file_text(*whole), native_doc::sheets_file_text(*usual)) << c.kind;
  }
  testsupport::TempDir dir;
  auto csv = native_doc::parse_delimited_file(dir.write("台账.csv", testwb::realistic_csv(3'000)).string(), "csv");
  ASSERT_TRUE(csv.has_value()) << csv.error();
  EXPECT_EQ(csv->first.total_rows, 3'000u);
}

}  // namespace
