// Faults found on outside workbooks, each with the small workbook that
// showed it: positions of rows and cells without numbers, inline strings
// beside a value, sheets past the inflate bound, encrypted OpenDocument.
#include <gtest/gtest.h>

#include "native_doc/spreadsheet.h"
#include "native_doc/workbook.h"
#include "native_doc/workbook_writer.h"
#include "native_doc/zip_archive.h"
#include "support/temp_dir.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

Rows first_sheet_rows(const std::string& bytes) {
  auto r = native_doc::parse_workbook_bytes(std::make_shared<const std::string>(bytes));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? r->at(0).rows.to_vectors() : Rows{};
}

TEST(DecoderFaults, RowsAndCellsWithoutNumbersFollowThePreviousOne) {
  struct Case { const char* sheet_data; Rows rows; };
  const Case cases[] = {
      // The first unnumbered row is the sheet's first row, so row 3 stays two below it.
      {"<row><c><v>1</v></c></row><row r=\"3\"><c><v>3</v></c></row>", {{"1"}, {""}, {"3"}}},
      {"<row><c><v>1</v></c></row><row><c><v>2</v></c></row>", {{"1"}, {"2"}}},
      // Unnumbered cells follow the cell before; an unnumbered row the row before.
      {"<row r=\"2\"><c r=\"B2\"><v>1</v></c><c><v>2</v></c></row><row><c><v>3</v></c></row>",
       {{"", "1", "2"}, {"3", "", ""}}},
      {"<row r=\"2\"><c><v>1</v></c></row><row><c><v>2</v></c><c r=\"C3\"><v>3</v></c></row>",
       {{"1", "", ""}, {"2", "", "3"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(first_sheet_rows(testwb::xlsx_bytes({{"S", std::string("<sheetData>") + c.sheet_data + "</sheetData>"}})),
              c.rows)
        << c.sheet_data;
}

TEST(DecoderFaults, InlineStringTakesItsInlineTextOnly) {
  const std::string row =
      "<row>"
      "<c t=\"inlineStr\"><v>1.0</v><is><t>1.</t></is></c>"
      "<c t=\"inlineStr\"><is><t>a</t></is><v>9</v></c>"
      "<c t=\"inlineStr\"><is><r><t>b</t></r><r><t>c</t></r><rPh><t>x</t></rPh></is></c>"
      "<c><is><t>plain</t></is></c>"
      "<c t=\"inlineStr\"><v>only value</v></c>"
      "</row>";
  EXPECT_EQ(first_sheet_rows(testwb::xlsx_bytes({{"S", "<sheetData>" + row + "</sheetData>"}})),
            (Rows{{"1.", "a", "bc", "plain", "only value"}}));
}

// A sheet of more than 1 MiB of XML against a bound of 1 MiB.
std::string big_sheet_data() {
  std::string data = "<sheetData>";
  for (int r = 1; data.size() < (3u << 20); ++r) data += "<row r=\"" + std::to_string(r) + "\"><c><v>1</v></c></row>";
  return data + "</sheetData>";
}

TEST(DecoderFaults, SheetPastTheInflateBoundFailsAsTooLarge) {
  const native_doc::WorkbookLimits small{1u << 20};
  struct Case { std::string bytes, message; };
  const Case cases[] = {
      {testwb::xlsx_bytes({{"Small", "<sheetData><row><c><v>1</v></c></row></sheetData>"}, {"大表", big_sheet_data()}}),
       "工作表「大表」过大（解压后超过 1 MiB），已停止读取"},
      {testwb::ods_bytes("<table:table table:name=\"T\">" + std::string(3u << 20, ' ') + "</table:table>"),
       "部件 content.xml 过大（解压后超过 1 MiB）"},
  };
  for (const auto& c : cases) {
    auto r = native_doc::parse_workbook_bytes(std::make_shared<const std::string>(c.bytes), small);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
}

TEST(DecoderFaults, EntryPastTheBoundIsNeverInflated) {
  auto zip = native_doc::ZipArchive::open(
      std::make_shared<const std::string>(testwb::zip_bytes({{"big.xml", std::string(3u << 20, 'x')}})));
  ASSERT_TRUE(zip.has_value());
  std::size_t seen = 0;
  auto r = zip->stream("big.xml", 1u << 20, [&](std::string_view chunk) {
    seen += chunk.size();
    return true;
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().too_large);
  EXPECT_EQ(r.error().message, "部件 big.xml 过大（解压后超过 1 MiB）");
  EXPECT_EQ(seen, 0u);  // the recorded size refused it before any byte was inflated
  // An entry at the bound exactly is read whole.
  auto exact = zip->read("big.xml", 3u << 20);
  ASSERT_TRUE(exact.has_value()) << exact.error().message;
  EXPECT_EQ(exact->size(), 3u << 20);
}

// An OpenDocument package whose manifest lists content.xml, with the
// encryption data a password gives it when `encrypted`.
std::string ods_package(bool encrypted, const std::string& content) {
  const std::string ns = "urn:oasis:names:tc:opendocument:xmlns:manifest:1.0";
  const std::string encryption =
      "<manifest:encryption-data manifest:checksum-type=\"" + ns + "#sha256-1k\" manifest:checksum=\"AAAA\">"
      "<manifest:algorithm manifest:algorithm-name=\"http://www.w3.org/2001/04/xmlenc#aes256-cbc\" "
      "manifest:initialisation-vector=\"AAAA\"/></manifest:encryption-data>";
  const std::string manifest =
      "<?xml version=\"1.0\"?><manifest:manifest xmlns:manifest=\"" + ns + "\">"
      "<manifest:file-entry manifest:full-path=\"/\" manifest:media-type=\"application/vnd.oasis.opendocument.spreadsheet\"/>"
      "<manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\">" +
      (encrypted ? encryption : "") + "</manifest:file-entry></manifest:manifest>";
  return testwb::zip_bytes({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                            {"META-INF/manifest.xml", manifest},
                            {"content.xml", content}},
                           true);
}

TEST(DecoderFaults, EncryptedOpenDocumentIsRefusedAsEncrypted) {
  testsupport::TempDir dir;
  auto locked = native_doc::parse_excel_file(
      testwb::write_bytes(dir / "locked.ods", ods_package(true, "\x8F\x13\xC2\x7A\xFF\x91 not xml")).string());
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error(), "无法打开电子表格: 工作簿已加密");
  // The same package without encryption data is read as usual.
  const std::string content =
      "<?xml version=\"1.0\"?><office:document-content "
      "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\"><office:body><office:spreadsheet>"
      "<table:table table:name=\"T\"><table:table-row><table:table-cell office:value-type=\"float\" "
      "office:value=\"5\"/></table:table-row></table:table></office:spreadsheet></office:body></office:document-content>";
  auto plain = native_doc::parse_excel_file(testwb::write_bytes(dir / "plain.ods", ods_package(false, content)).string());
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(plain->at(0).rows, (Rows{{"5"}}));
}

}  // namespace
