/*
 * Checks how delimited text becomes a sheet: the choice of delimiter, quoting, blank and uneven
 * records, the sheet's name, the size limits and the text encoding. Nearly every test goes through
 * parse, which writes the content to a file and hands back the sheet together with the encoding
 * label. The missing-file test calls the decoder directly, since it needs the error.
 */
#include <gtest/gtest.h>

#include "native_doc/spreadsheet.h"
#include "support/temp_dir.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

struct Parsed {
  native_doc::SpreadsheetSheet sheet;
  std::string label;
};

// Records a failure and returns an empty result instead of stopping, because the ASSERT macros
// cannot be used in a function that returns a value. A repeated name reuses the same path in dir.
Parsed parse(const testsupport::TempDir& dir, const std::string& name, const std::string& content,
             const std::string& ext = "csv") {
  auto r = native_doc::parse_delimited_file(dir.write(name, content).string(), ext);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  if (!r) return {};
  return {std::move(r->first), std::move(r->second)};
}

// The semicolon cases fit a rule that semicolons must number more than twice the commas: 2 against
// 1 stays with commas, 3 against 1 switches, 3 against 2 does not. In the last case the semicolons
// first appear on the sixth line, too late to count, so that line stays one cell.
TEST(Delimited, ChoosesTheDelimiterFromTheFirstFiveLines) {
  testsupport::TempDir dir;
  struct Case { std::string content, ext; Rows rows; };
  const Case cases[] = {
      {"a;b;c;d\n1;2;3;4\n", "csv", {{"a", "b", "c", "d"}, {"1", "2", "3", "4"}}},
      {"a\tb\tc\n1\t2\t3\n", "csv", {{"a", "b", "c"}, {"1", "2", "3"}}},
      {"a,b;c;d\n", "csv", {{"a", "b;c;d"}}},             // one comma, two semicolons
      {"a,b;c;d;e\n", "csv", {{"a,b", "c", "d", "e"}}},   // three semicolons beat one comma
      {"a,b,c;d;e;f\n", "csv", {{"a", "b", "c;d;e;f"}}},  // but not two
      {"a,b,c\tx\n", "TSV", {{"a,b,c", "x"}}},            // tsv always splits at tabs
      {"x\ny\nz\nw\nv\na;b;c;d;e\n", "csv", {{"x"}, {"y"}, {"z"}, {"w"}, {"v"}, {"a;b;c;d;e"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(dir, "t.csv", c.content, c.ext).sheet.rows, c.rows) << c.content;
}

TEST(Delimited, QuotesBlanksAndRaggedRecords) {
  testsupport::TempDir dir;
  // The input mixes CRLF, LF and a lone CR as record ends, and the last record has none. The empty
  // record and the one of blanks vanish, and short records are padded to the widest, four cells. A
  // quote inside an unquoted cell is plain text, and text after a closing quote is appended,
  // giving "endx".
  auto p = parse(dir, "t.csv",
                 "\"a,1\",\"say \"\"hi\"\"\",\"two\nlines\"\r\n"
                 "\n"
                 " , \t ,\r"
                 "x\r\n"
                 "p,q,r,s\n"
                 "tail\"quote,\"end\"x");
  EXPECT_EQ(p.sheet.rows, (Rows{{"a,1", "say \"hi\"", "two\nlines", ""},
                                {"x", "", "", ""},
                                {"p", "q", "r", "s"},
                                {"tail\"quote", "endx", "", ""}}));
  EXPECT_EQ(p.sheet.total_rows, 4u);
  EXPECT_EQ(p.sheet.total_cols, 4u);
  EXPECT_EQ(p.sheet.header_row_idx, 0u);
  EXPECT_TRUE(p.sheet.merges.empty());
  EXPECT_EQ(p.label, "UTF-8");
}

TEST(Delimited, NamesTheSheetAfterTheFile) {
  testsupport::TempDir dir;
  // Only the last extension is removed, and a file name that is not valid UTF-8 falls back to
  // "CSV".
  EXPECT_EQ(parse(dir, "\xE6\x8A\xA5\xE8\xA1\xA8.csv", "a\n").sheet.name, "\xE6\x8A\xA5\xE8\xA1\xA8");
  EXPECT_EQ(parse(dir, "a.b.tsv", "a\n", "tsv").sheet.name, "a.b");
  EXPECT_EQ(parse(dir, "\xFF\xFE.csv", "a\n").sheet.name, "CSV");
}

TEST(Delimited, CountsEveryFilledRecordButKeeps50000) {
  testsupport::TempDir dir;
  std::string big;
  // Each pass adds a filled record and a blank one, 120,000 in all. The blank ones neither count
  // in total_rows nor use up the 50,000 kept places, so the last kept row is number 49999.
  for (int i = 0; i < 60'000; ++i) big += std::to_string(i) + ",x\n,\n";
  auto p = parse(dir, "big.csv", big);
  EXPECT_EQ(p.sheet.rows.size(), 50'000u);
  EXPECT_EQ(p.sheet.total_rows, 60'000u);
  EXPECT_TRUE(p.sheet.truncated);
  EXPECT_EQ(p.sheet.rows.back()[0], "49999");
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "c,";
  EXPECT_EQ(parse(dir, "wide.csv", wide + "\n").sheet.total_cols, 256u);
}

TEST(Delimited, DecodesLegacyEncodingsAndReportsTheLabel) {
  testsupport::TempDir dir;
  auto p = parse(dir, "gb.csv", "\xD0\xD5\xC3\xFB,\xC4\xEA\xC1\xE4\n\xD5\xC5\xC8\xFD,30\n");
  EXPECT_EQ(p.label, "GB18030");
  EXPECT_EQ(p.sheet.rows[0][0], "\xE5\xA7\x93\xE5\x90\x8D");  // 姓名
  // The mark must be stripped as well as reported, or it would stick to the first cell and "id"
  // would not match.
  auto bom = parse(dir, "bom.csv", "\xEF\xBB\xBFid,name\n");
  EXPECT_EQ(bom.label, "UTF-8-BOM");
  EXPECT_EQ(bom.sheet.rows[0][0], "id");
}

TEST(Delimited, MissingFileGivesTheSystemReason) {
  auto r = native_doc::parse_delimited_file("/nonexistent/x.csv", "csv");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "无法读取表格文件: No such file or directory");
}

}  // namespace
