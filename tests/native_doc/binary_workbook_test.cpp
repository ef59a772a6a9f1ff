/*
 * Checks how xls and xlsb workbooks are decoded, by running parse_excel_file on fixture files and
 * on xls bytes put together record by record. One test holds fixtures of four kinds to a single
 * table, with the differences of each kind spelled out. For the built books, biff_book takes the
 * shared strings and the cells, cfb_bytes wraps the resulting stream in a compound file, and the
 * bytes go to a temporary directory. Encrypted and old books must give an exact message, while
 * damaged ones may give either a prefixed message or a book with at least one sheet.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "native_doc/spreadsheet.h"
#include "native_doc/workbook_writer.h"
#include "support/temp_dir.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

// The same small workbook in each kind: xlsx and xlsb written by
// make_fixtures.py, xls and ods converted from the xlsx by LibreOffice.
TEST(Fixtures, EveryKindReadsTheSameBook) {
  const Rows expected = {{"姓名", "金额", "日期", "备注"},
                         {"张三", "3", "2024-03-05", "2.5"},
                         {"李四", "0.3", "2024-03-05 14:30:00", "TRUE"},
                         {"王五", "-7", "#DIV/0!", "1000000000000000"},
                         {"合并单元格", "", "", ""}};
  struct Case { const char* file; bool merges; Rows rows; };
  Rows ods = expected;
  ods[2][2] = "2024-03-05T14:30:00";  // ods stores date-times as ISO text
  ods[2][3] = "1";                    // LibreOffice saved TRUE() as the number 1
  // The xlsb fixture lacks the row with the merged cell, and its fourth column is blank in the
  // first two rows, so its table is cut down to four rows with "备注" and "2.5" emptied.
  Rows xlsb(expected.begin(), expected.end() - 1);
  xlsb[0][3] = "";
  xlsb[1][3] = "";
  const Case cases[] = {
      {"book.xlsx", true, expected}, {"book.xls", true, expected}, {"book.ods", false, ods}, {"book.xlsb", false, xlsb},
  };
  for (const auto& c : cases) {
    auto r = native_doc::parse_excel_file(testwb::fixture(c.file));
    ASSERT_TRUE(r.has_value()) << c.file << ": " << r.error();
    ASSERT_EQ(r->size(), 2u) << c.file;
    EXPECT_EQ((*r)[0].name, "数据") << c.file;
    EXPECT_EQ((*r)[0].rows, c.rows) << c.file;
    EXPECT_EQ((*r)[1].name, "Hidden") << c.file;  // hidden sheets are listed too
    EXPECT_EQ((*r)[1].rows, (Rows{{"隐藏"}})) << c.file;
    auto merges = native_doc::to_json((*r)[0])["merges"].dump();
    EXPECT_EQ(merges, c.merges ? R"([{"start_row":4,"start_col":0,"end_row":4,"end_col":1}])" : "[]") << c.file;
  }
}

using testwb::biff_book;
using testwb::le16;
using testwb::le32;
constexpr auto rec = testwb::biff_record;

TEST(Xls, SharedStringsSpanContinueRecords) {
  testsupport::TempDir dir;
  // One string of 10 characters: 4 Latin-1 bytes in the SST record, then a
  // CONTINUE whose option byte switches to UTF-16 for the other six.
  std::string sst = rec(0x00FC, le32(1) + le32(1) + le16(10) + std::string(1, '\0') + "abcd");
  std::string wide;
  for (char16_t c : std::u16string(u"中文字符ef")) wide += le16(c);
  sst += rec(0x003C, std::string(1, '\x01') + wide);
  // Record 0x00FD puts shared string 0 at row 0, column 0. In record 0x027E the two low bits are
  // flags, 2 for an integer and 1 for a division by 100, so (12345 << 2) | 3 reads as 12345 / 100.
  // The merge in 0x00E5 spans rows 0 to 3, but the sheet has a single row, so the expected end_row
  // is 0.
  std::string cells = rec(0x00FD, le16(0) + le16(0) + le16(0) + le32(0)) +
                      rec(0x027E, le16(0) + le16(1) + le16(0) + le32((12345u << 2) | 3)) +  // 123.45
                      rec(0x00E5, le16(1) + le16(0) + le16(3) + le16(0) + le16(1));
  auto path = testwb::write_bytes(dir / "b.xls", testwb::cfb_bytes("Workbook", biff_book(sst, cells)));
  auto r = native_doc::parse_excel_file(path.string());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)[0].rows, (Rows{{"abcd中文字符ef", "123.45"}}));
  EXPECT_EQ(native_doc::to_json((*r)[0])["merges"].dump(), R"([{"start_row":0,"start_col":0,"end_row":0,"end_col":1}])");
}

TEST(Xls, EncryptedAndOldWorkbooksAreRefused) {
  testsupport::TempDir dir;
  struct Case { std::string stream_name, stream, message; };
  // Version 0x0600 is BIFF8, so this stream is not refused for its version; the refusal has to
  // come from the 0x002F record that follows.
  std::string filepass = rec(0x0809, le16(0x0600) + le16(5) + std::string(12, '\0')) + rec(0x002F, std::string(6, '\0'));
  const Case cases[] = {
      {"Workbook", filepass, "无法打开电子表格: 工作簿已加密"},
      {"EncryptedPackage", "x", "无法打开电子表格: 工作簿已加密"},
      {"Book", "x", "无法打开电子表格: 不支持 Excel 95 及更早版本的工作簿"},
      {"Workbook", rec(0x0809, le16(0x0500) + le16(5)), "无法打开电子表格: 不支持的 xls 版本（仅支持 BIFF8）"},
  };
  for (const auto& c : cases) {
    // Two cases share the name "Workbook" and so the same path; that works because each file is
    // parsed before the next case overwrites it.
    auto path = testwb::write_bytes(dir / ("e" + c.stream_name + ".xls"), testwb::cfb_bytes(c.stream_name, c.stream));
    auto r = native_doc::parse_excel_file(path.string());
    ASSERT_FALSE(r.has_value()) << c.stream_name;
    EXPECT_EQ(r.error(), c.message);
  }
}

TEST(Xls, CorruptCompoundFilesGiveAMessage) {
  testsupport::TempDir dir;
  std::string good = testwb::cfb_bytes("Workbook", biff_book("", ""));
  std::string looped = good;
  // The allocation table is sector 0; the stream's second sector (3) now leads to itself.
  std::memcpy(looped.data() + 512 + 4 * 3, le32(3).data(), 4);
  std::string wild_dir = good;
  wild_dir[0x30] = '\x7F';  // directory far past the end of the file
  // The cut at 600 bytes leaves the 512-byte header and only 88 bytes of the first sector.
  for (const auto& bytes : {looped, wild_dir, good.substr(0, 600)}) {
    auto r = native_doc::parse_excel_file(testwb::write_bytes(dir / "c.xls", bytes).string());
    if (r) EXPECT_FALSE(r->empty());
    else EXPECT_TRUE(r.error().starts_with("无法打开电子表格: 复合文档")) << r.error();
  }
}

TEST(BinaryWorkbooks, TruncatedAtEveryByteNeverCrashes) {
  testsupport::TempDir dir;
  for (const char* f : {"book.xls", "book.xlsb"}) {
    std::string full = testsupport::read_file(testwb::fixture(f));
    // The cuts fall at 0, 13, 26 and so on, stopping short of the whole file. Each prefix is
    // removed once parsed, so the directory never holds more than one.
    for (std::size_t n = 0; n < full.size(); n += 13) {
      auto path = testwb::write_bytes(dir / (std::string(f) + std::to_string(n)), full.substr(0, n));
      auto r = native_doc::parse_excel_file(path.string());
      std::filesystem::remove(path);
      if (r) EXPECT_FALSE(r->empty());
      else EXPECT_TRUE(r.error().starts_with("无法打开电子表格: ")) << r.error();
    }
  }
}

}  // namespace
