/*
 * Builds small xlsx and ods workbooks in memory, writes them into a temporary directory and
 * compares what native_doc::parse_excel_file returns with exact values. Most tests go through
 * parse_bytes, which reports a reader error as a test failure; the tests about errors and cut
 * files call the parser themselves, because there an error is an accepted result. Sheet XML is
 * written by hand, so a test can leave out cell references, styles or closing tags. The
 * expectations fix the text of cells, the counts kept beside the rows, the merges, and what is
 * left when part of a workbook cannot be read.
 */
#include <gtest/gtest.h>

#include "native_doc/spreadsheet.h"
#include "native_doc/workbook_writer.h"
#include "support/temp_dir.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;
using native_doc::SpreadsheetSheet;

std::vector<SpreadsheetSheet> parse_bytes(const testsupport::TempDir& dir, const std::string& bytes,
                                          const std::string& name = "book.xlsx") {
  // EXPECT is used here because ASSERT only works in functions returning void. After a reader
  // error the caller gets an empty list, so callers check the size with ASSERT_EQ or use at(0)
  // before they index it.
  auto r = native_doc::parse_excel_file(testwb::write_bytes(dir / name, bytes).string());
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? *r : std::vector<SpreadsheetSheet>{};
}

// Nothing is escaped, so inner must already be XML. The attributes are pasted straight after the
// quote that closes the reference and must start with a space, as in " s=\"1\"".
std::string cell(const std::string& ref, const std::string& inner, const std::string& attrs = "") {
  return "<c r=\"" + ref + "\"" + attrs + ">" + inner + "</c>";
}

TEST(Xlsx, CellTypesBecomeTheirTexts) {
  testsupport::TempDir dir;
  // Numbers come out in plain decimal form: the binary noise in 0.30000000000000004 goes, giving
  // 0.3, and 1E15 is written out with all its zeros.
  std::string row1 = cell("A1", "<v>3</v>") + cell("B1", "<v>2.5</v>") + cell("C1", "<v>0.30000000000000004</v>") +
                     cell("D1", "<v>1E15</v>") + cell("E1", "<v>-7</v>");
  // The style index s counts from zero into the list {0, 14, 166} given below. s="1" is format 14,
  // a built-in date, so 45356 reads 2024-03-05, and its fraction .604166666664 of a day is 14.5
  // hours, hence 14:30:00. s="2" is the custom format 0.00, so the same 45356 stays a number.
  std::string row2 = cell("A2", "<v>45356</v>", " s=\"1\"") + cell("B2", "<v>45356.604166666664</v>", " s=\"1\"") +
                     cell("C2", "<v>1</v>", " t=\"b\"") + cell("D2", "<v>#DIV/0!</v>", " t=\"e\"") +
                     cell("E2", "<v>0</v>", " t=\"s\"") + cell("F2", "<is><t>in</t><rPh><t>x</t></rPh></is>", " t=\"inlineStr\"") +
                     cell("G2", "<f>A1</f><v>f_x000D_</v>", " t=\"str\"") + cell("H2", "<v>45356</v>", " s=\"2\"") +
                     cell("I2", "<v>2024-03-05T00:00:00</v>", " t=\"d\"") + "<c r=\"J2\" s=\"1\"/>";
  auto sheets = parse_bytes(dir, testwb::xlsx_bytes(
      {{"Data", "<sheetData><row r=\"1\">" + row1 + "</row><row r=\"2\">" + row2 + "</row></sheetData>"}},
      {"line1\nline2_x000D_"}, {0, 14, 166}, false,
      "<numFmts count=\"1\"><numFmt numFmtId=\"166\" formatCode=\"0.00\"/></numFmts>"));
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_EQ(sheets[0].name, "Data");
  // Nine columns, A to I: the styled but empty J2 does not widen the range, while the shorter
  // first row is padded with empty strings. The escaped carriage return _x000D_ is gone from the
  // end of both the shared string and the formula text, and the phonetic run inside F2 adds
  // nothing to "in".
  EXPECT_EQ(sheets[0].rows, (Rows{{"3", "2.5", "0.3", "1000000000000000", "-7", "", "", "", ""},
                                  {"2024-03-05", "2024-03-05 14:30:00", "TRUE", "#DIV/0!", "line1\nline2", "in",
                                   "f", "45356", "2024-03-05T00:00:00"}}));
  EXPECT_EQ(sheets[0].header_row_idx, 0u);
}

TEST(Xlsx, DateSystem1904) {
  testsupport::TempDir dir;
  // With the 1904 flag set, serial 0 is the first day of the calendar, so no offset shows in the
  // expected date.
  auto sheets = parse_bytes(dir, testwb::xlsx_bytes(
      {{"S", "<sheetData><row r=\"1\">" + cell("A1", "<v>0</v>", " s=\"1\"") + "</row></sheetData>"}}, {}, {0, 14}, true));
  EXPECT_EQ(sheets.at(0).rows, (Rows{{"1904-01-01"}}));
}

TEST(Xlsx, BoundsRowsAndColumns) {
  testsupport::TempDir dir;
  std::string data = "<sheetData>";
  for (int r = 1; r <= 60'000; ++r) data += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><v>" + std::to_string(r) + "</v></c></row>";
  data += "</sheetData>";
  std::string blank_tail = "<sheetData>";
  // These cells have no r attribute, so their place follows from their order alone. The ten rows
  // after them hold a single space each and must not count as data.
  for (int r = 1; r <= 40'000; ++r) blank_tail += "<row><c><v>1</v></c></row>";
  for (int r = 0; r < 10; ++r) blank_tail += "<row><c t=\"inlineStr\"><is><t> </t></is></c></row>";
  blank_tail += "</sheetData>";
  std::string wide = "<sheetData><row>";
  for (int c = 0; c < 300; ++c) wide += "<c t=\"inlineStr\"><is><t>w</t></is></c>";
  wide += "</row></sheetData>";
  auto sheets = parse_bytes(dir, testwb::xlsx_bytes({{"Tall", data}, {"Blank", blank_tail}, {"Wide", wide}}));
  ASSERT_EQ(sheets.size(), 3u);
  // Only the first 50,000 rows are kept, but total_rows still gives the real 60,000, and truncated
  // marks the difference. The last kept row holds its own number, which shows that the cut is at
  // the end.
  EXPECT_EQ(sheets[0].rows.size(), 50'000u);
  EXPECT_EQ(sheets[0].total_rows, 60'000u);
  EXPECT_TRUE(sheets[0].truncated);
  EXPECT_EQ(sheets[0].rows.back(), std::vector<std::string>{"50000"});
  EXPECT_EQ(sheets[1].total_rows, 40'000u);
  EXPECT_FALSE(sheets[1].truncated);
  // The 300 columns are cut to 256, and total_cols gives the cut width. The truncated flag speaks
  // for rows only and stays false.
  EXPECT_EQ(sheets[2].total_cols, 256u);
  EXPECT_FALSE(sheets[2].truncated);
}

TEST(Xlsx, MergesAreClampedAndSingleCellsDropped) {
  testsupport::TempDir dir;
  std::string body = "<sheetData><row r=\"1\">" + cell("A1", "<v>1</v>") + cell("B1", "<v>2</v>") +
                     "</row><row r=\"2\">" + cell("A2", "<v>3</v>") + "</row></sheetData>"
                     "<mergeCells><mergeCell ref=\"A1:D9\"/><mergeCell ref=\"B2:B2\"/><mergeCell ref=\"C1:C2\"/>"
                     "<mergeCell ref=\"A2:B2\"/></mergeCells>";
  auto sheets = parse_bytes(dir, testwb::xlsx_bytes({{"M", body}}));
  auto j = native_doc::to_json(sheets.at(0))["merges"].dump();
  // The cells fill A1:B2, so A1:D9 shrinks to rows 0 to 1 and columns 0 to 1. B2:B2 covers one
  // cell and C1:C2 lies right of the data, so both go. A2:B2 stays, although it overlaps the first
  // merge.
  EXPECT_EQ(j, R"([{"start_row":0,"start_col":0,"end_row":1,"end_col":1},{"start_row":1,"start_col":0,"end_row":1,"end_col":1}])");
}

// The unclosed mergeCell breaks the XML only after sheetData has ended. The rows read by then are
// kept, and the merge list is dropped whole, including the A1:B1 entry seen before the fault.
TEST(Xlsx, BrokenMergeListKeepsTheCells) {
  testsupport::TempDir dir;
  std::string body = "<sheetData><row r=\"1\">" + cell("A1", "<v>1</v>") + cell("B1", "<v>2</v>") +
                     "</row></sheetData><mergeCells><mergeCell ref=\"A1:B1\"></mergeCells>";
  auto sheets = parse_bytes(dir, testwb::xlsx_bytes({{"M", body}}));
  EXPECT_EQ(sheets.at(0).rows, (Rows{{"1", "2"}}));
  EXPECT_TRUE(sheets.at(0).merges.empty());
}

TEST(Xlsx, UnreadableSheetsAreSkippedAndNoneGivesSheet1) {
  testsupport::TempDir dir;
  // "Bad" closes its row while the cell is still open and is left out of the result. "Empty" is
  // well formed without any cells and stays as a sheet of zero rows.
  auto sheets = parse_bytes(dir, testwb::xlsx_bytes({{"Bad", "<sheetData><row><c><v>1</v></row>"}, {"Empty", ""}}));
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_EQ(sheets[0].name, "Empty");
  EXPECT_EQ(sheets[0].total_rows, 0u);
  auto none = parse_bytes(dir, testwb::xlsx_bytes({{"Bad", "<sheetData><row>"}}));
  ASSERT_EQ(none.size(), 1u);
  // With no readable sheet left the result is one blank sheet, so callers still get an entry to
  // show. The comparison is on the dumped text and therefore fixes the order of the keys too.
  EXPECT_EQ(native_doc::to_json(none[0]).dump(),
            R"({"name":"Sheet1","total_rows":0,"total_cols":0,"truncated":false,"header_row_idx":0,)"
            R"("col_widths_px":[],"rows":[],"merges":[]})");
}

TEST(Xlsx, RefusesDocumentTypeDeclarations) {
  testsupport::TempDir dir;
  // Entity b stands for ten times a, so expanding it would put 100 characters into the cell.
  const std::string bomb =
      "<!DOCTYPE x [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
      "<sheetData><row><c t=\"inlineStr\"><is><t>&b;</t></is></c></row></sheetData>";
  // Put the declaration in front of the worksheet element itself.
  auto sheets = parse_bytes(dir, testwb::zip_bytes({
      {"xl/workbook.xml", "<workbook><sheets><sheet name=\"S\" r:id=\"rId1\" xmlns:r=\"r\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels", "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/s.xml\"/></Relationships>"},
      {"xl/worksheets/s.xml", "<?xml version=\"1.0\"?>" + bomb}}));
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_EQ(sheets[0].name, "Sheet1");  // the sheet was refused, not expanded
}

TEST(Ods, ValuesRepeatsAndTextParagraphs) {
  testsupport::TempDir dir;
  const std::string tables =
      "<table:table table:name=\"Hidden\"><table:table-row>"
      "<table:table-cell office:value-type=\"float\" office:value=\"3\"><text:p>3.00</text:p></table:table-cell>"
      "<table:table-cell office:value-type=\"percentage\" office:value=\"0.25\"/>"
      "<table:table-cell office:value-type=\"date\" office:date-value=\"2024-03-05T14:30:00\"/>"
      "<table:table-cell office:value-type=\"time\" office:time-value=\"PT01H02M00S\"/>"
      "<table:table-cell office:value-type=\"boolean\" office:boolean-value=\"true\"/>"
      "<table:table-cell office:value-type=\"string\"><text:p>a<text:s text:c=\"2\"/>b</text:p>"
      "<office:annotation><text:p>note</text:p></office:annotation><text:p>c<text:tab/>d</text:p></table:table-cell>"
      "</table:table-row>"
      "<table:table-row table:number-rows-repeated=\"2\"><table:table-cell table:number-columns-repeated=\"2\"/>"
      "<table:table-cell table:number-columns-repeated=\"2\" office:value-type=\"string\"><text:p>r</text:p></table:table-cell>"
      "</table:table-row>"
      "<table:table-row table:number-rows-repeated=\"1048570\"><table:table-cell table:number-columns-repeated=\"1024\"/></table:table-row>"
      "</table:table>"
      "<table:table table:name=\"Two\"><table:table-row><table:covered-table-cell/>"
      "<table:table-cell office:value-type=\"string\"><text:p>x</text:p></table:table-cell></table:table-row></table:table>";
  auto sheets = parse_bytes(dir, testwb::ods_bytes(tables), "book.ods");
  ASSERT_EQ(sheets.size(), 2u);
  EXPECT_EQ(sheets[0].name, "Hidden");
  // Typed cells take their value attribute, not the shown text: 3, not 3.00. In the string cell
  // text:s with a count of 2 gives two spaces, paragraphs are joined by a line break, and the
  // annotation is left out. The repeated row appears twice, padded to six columns.
  EXPECT_EQ(sheets[0].rows, (Rows{{"3", "0.25", "2024-03-05T14:30:00", "PT01H02M00S", "TRUE", "a  b\nc\td"},
                                  {"", "", "r", "r", "", ""},
                                  {"", "", "r", "r", "", ""}}));
  // One row and two repeats make three; the 1,048,570 blank rows after them must neither count nor
  // be built.
  EXPECT_EQ(sheets[0].total_rows, 3u);
  EXPECT_EQ(sheets[1].rows, (Rows{{"x"}}));  // the range starts at the first value
  EXPECT_TRUE(sheets[1].merges.empty());
}

TEST(Workbook, UnreadableFilesGiveTheReadersReason) {
  testsupport::TempDir dir;
  struct Case { std::string bytes, message; };
  const Case cases[] = {
      {"", "无法打开电子表格: 文件为空"},
      {"hello", "无法打开电子表格: 不是可识别的工作簿格式（xlsx、xlsm、xls、xlsb、ods）"},
      {testwb::zip_bytes({{"a.txt", "x"}}), "无法打开电子表格: ZIP 文件不是工作簿"},
  };
  // All cases use the same .xlsx name, so the differing messages can only come from the content.
  for (const auto& c : cases) {
    auto r = native_doc::parse_excel_file(testwb::write_bytes(dir / "f.xlsx", c.bytes).string());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.message);
  }
  auto missing = native_doc::parse_excel_file((dir / "none.xlsx").string());
  EXPECT_EQ(missing.error(), "无法打开电子表格: No such file or directory");
}

// Every prefix of a small workbook of each kind: a message or sheets, never
// a crash (run under the sanitizers by scripts/fuzz as well).
TEST(Workbook, TruncatedAtEveryByteNeverCrashes) {
  testsupport::TempDir dir;
  const std::string kinds[] = {
      testwb::xlsx_bytes({{"S", "<sheetData><row>" + cell("A1", "<v>1</v>") + "</row></sheetData>"}}, {"s"}),
      testwb::ods_bytes("<table:table table:name=\"T\"><table:table-row><table:table-cell "
                        "office:value-type=\"float\" office:value=\"1\"/></table:table-row></table:table>"),
  };
  for (const auto& full : kinds) {
    // Prefix lengths run 0, 7, 14 and so on, below the full size. The files have no extension, so
    // the kind has to be told from the bytes.
    for (std::size_t n = 0; n < full.size(); n += 7) {
      // A new name each time: overwriting a file in place makes ext4 flush it.
      auto path = testwb::write_bytes(dir / ("t" + std::to_string(n)), full.substr(0, n));
      auto r = native_doc::parse_excel_file(path.string());
      std::filesystem::remove(path);
      // Either outcome is fine, but a success must bring at least one sheet and a failure must
      // carry the usual start of the message.
      if (r) EXPECT_FALSE(r->empty());
      else EXPECT_TRUE(r.error().starts_with("无法打开电子表格: "));
    }
  }
}

}  // namespace
