/*
 * Builds small spreadsheet files as byte strings, so that tests can hand a reader exact contents.
 * Two containers sit at the bottom: a zip written through libarchive, which carries the xlsx, ods
 * and xlsb parts, and a hand-laid compound file, which carries the xls stream. Record and string
 * encoders fill the binary formats, and generators on top either reuse one text in many cells or
 * lay out a ledger that looks real. Nothing is shared between calls: each random generator is
 * local and starts from a fixed seed or from the requested length. Texts and sheet bodies enter
 * the XML unescaped, so callers pass ready markup.
 */
#include "native_doc/workbook_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>

#include "util/text.h"

namespace testwb {

// libarchive hands each finished block to the write callback, which appends it to out. Parts keep
// their order in the archive. With stored set, the contents are written without compression, so
// the result is at least as large as the parts together.
std::string zip_bytes(const Parts& parts, bool stored) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_bytes_in_last_block(a, 1);  // no padding: the size a real writer gives
  if (stored) archive_write_zip_set_compression_store(a);
  std::string out;
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
        // Reporting all n bytes as taken tells libarchive the block is done; a smaller count would
        // make it offer the rest again.
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& [name, content] : parts) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    // The size goes into the entry before its header is written, and the data written after it
    // must match that size.
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  // Closing writes the zip's central directory through the callback, so out is complete only after
  // this call and has to outlive the archive.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Sheet i becomes part sheet(i+1).xml under relationship rId(i+1), so the first sheet is rId1 and
// the order of the vector is the order of the tabs. A cell of type "s" refers to sst by zero-based
// position, and its s attribute refers to xf_num_fmts the same way. The string and style parts are
// written even when their lists are empty.
std::string xlsx_bytes(const std::vector<XlsxSheet>& sheets, const std::vector<std::string>& sst,
                       const std::vector<int>& xf_num_fmts, bool date1904,
                       const std::string& num_fmts_xml, const Parts& other_parts) {
  const std::string ns = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                         "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  Parts parts;
  parts.push_back({"[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>"});
  parts.push_back({"_rels/.rels",
                   "<?xml version=\"1.0\"?><Relationships><Relationship Id=\"rId1\" Type=\"" + rel +
                       "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"});
  std::string wb = "<?xml version=\"1.0\"?><workbook " + ns + ">";
  if (date1904) wb += "<workbookPr date1904=\"1\"/>";
  wb += "<sheets>";
  std::string rels = "<?xml version=\"1.0\"?><Relationships>";
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    std::string n = std::to_string(i + 1);
    wb += "<sheet name=\"" + sheets[i].name + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + rel + "worksheet\" Target=\"worksheets/sheet" + n + ".xml\"/>";
    parts.push_back({"xl/worksheets/sheet" + n + ".xml",
                     "<?xml version=\"1.0\"?><worksheet " + ns + ">" + sheets[i].body + "</worksheet>"});
  }
  wb += "</sheets></workbook>";
  // rS and rY cannot collide with the numbered ids of the sheets, however many there are.
  rels += "<Relationship Id=\"rS\" Type=\"" + rel + "sharedStrings\" Target=\"sharedStrings.xml\"/>";
  // This target is absolute within the package while the others are relative to xl/, so a reader
  // has to resolve both forms to find the styles.
  rels += "<Relationship Id=\"rY\" Type=\"" + rel + "styles\" Target=\"/xl/styles.xml\"/>";
  rels += "</Relationships>";
  parts.push_back({"xl/workbook.xml", wb});
  parts.push_back({"xl/_rels/workbook.xml.rels", rels});
  std::string s = "<?xml version=\"1.0\"?><sst " + ns + ">";
  for (const auto& str : sst) s += "<si><t xml:space=\"preserve\">" + str + "</t></si>";
  parts.push_back({"xl/sharedStrings.xml", s + "</sst>"});
  // The xf under cellStyleXfs is not counted by a cell's s index: s="0" means the first xf of
  // cellXfs. A reader that counted both lists together would take format 14 for it and be one off
  // for the rest.
  std::string st = "<?xml version=\"1.0\"?><styleSheet " + ns + ">" + num_fmts_xml +
                   "<cellStyleXfs><xf numFmtId=\"14\"/></cellStyleXfs><cellXfs>";
  for (int f : xf_num_fmts) st += "<xf numFmtId=\"" + std::to_string(f) + "\"/>";
  parts.push_back({"xl/styles.xml", st + "</cellXfs></styleSheet>"});
  parts.insert(parts.end(), other_parts.begin(), other_parts.end());
  return zip_bytes(parts);
}

// Only the prefixes office, table and text are declared here, so tables_xml may use no others
// without declaring them itself. The mimetype part comes first, where the format expects it.
std::string ods_bytes(const std::string& tables_xml) {
  std::string content =
      "<?xml version=\"1.0\"?><office:document-content "
      "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body><office:spreadsheet>" +
      tables_xml + "</office:spreadsheet></office:body></office:document-content>";
  return zip_bytes({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                    {"content.xml", content}});
}

namespace {
// Overwrites four bytes in place, low byte first, whatever the host's byte order. The string must
// already reach off + 4, since nothing here grows it.
void put32(std::string& s, std::size_t off, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[off + i] = static_cast<char>(v >> (8 * i));
}
void put16(std::string& s, std::size_t off, std::uint16_t v) {
  s[off] = static_cast<char>(v);
  s[off + 1] = static_cast<char>(v >> 8);
}
}  // namespace

// The file is a 512-byte header followed by 512-byte sectors in this order: the allocation table
// (FAT), the stream, one directory sector. Sector numbers start after the header, so the stream
// begins at sector fat_sectors.
std::string cfb_bytes(const std::string& name, const std::string& stream_in) {
  // Streams of 4096 bytes or more live in regular sectors; pad to that.
  std::string stream = stream_in;
  if (stream.size() < 4096) stream.resize(4096, '\0');
  const std::size_t data_sectors = (stream.size() + 511) / 512;
  const std::size_t entries = data_sectors + 2;  // data, directory, FAT itself
  // A FAT sector holds 128 entries of four bytes. The table must also cover its own sectors, and
  // the extra one leaves room for them: a 4,096-byte stream has 8 data sectors and 10 entries,
  // which gives 2 FAT sectors and puts the directory at sector 10.
  const std::size_t fat_sectors = (entries + 127) / 128 + 1;
  // The header has room for 109 FAT sector numbers, and no further list of them is written. That
  // caps the stream at 13,822 data sectors, a little under 7 MiB.
  if (fat_sectors > 109) throw std::runtime_error("cfb_bytes: stream too large");
  std::string out(512, '\0');
  std::memcpy(out.data(), "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  put16(out, 0x18, 0x3E);
  put16(out, 0x1A, 3);
  put16(out, 0x1C, 0xFFFE);
  // Sector sizes are stored as powers of two: 9 gives the 512 bytes used throughout this function,
  // and the 6 below gives 64 for mini sectors, of which this file has none.
  put16(out, 0x1E, 9);
  put16(out, 0x20, 6);
  put32(out, 0x2C, static_cast<std::uint32_t>(fat_sectors));
  const std::uint32_t dir_sector = static_cast<std::uint32_t>(fat_sectors + data_sectors);
  put32(out, 0x30, dir_sector);
  // Streams shorter than this cutoff are looked up in the mini stream, which is why the input was
  // padded to at least 4,096 bytes.
  put32(out, 0x38, 4096);
  put32(out, 0x3C, 0xFFFFFFFE);
  put32(out, 0x44, 0xFFFFFFFE);
  for (std::size_t i = 0; i < 109; ++i) put32(out, 0x4C + 4 * i, i < fat_sectors ? static_cast<std::uint32_t>(i) : 0xFFFFFFFF);
  // Filling with 0xFF marks every sector free at first; the loops below then claim those in use.
  std::string fat(fat_sectors * 512, '\xFF');
  for (std::size_t i = 0; i < fat_sectors; ++i) put32(fat, 4 * i, 0xFFFFFFFD);
  for (std::size_t i = 0; i < data_sectors; ++i) {
    std::size_t s = fat_sectors + i;
    // Each data sector's entry names the next sector and the last one holds the end-of-chain mark.
    // With 2 FAT and 8 data sectors, entries 2 to 8 point to 3 to 9, and entry 9 ends the chain.
    put32(fat, 4 * s, i + 1 < data_sectors ? static_cast<std::uint32_t>(s + 1) : 0xFFFFFFFE);
  }
  put32(fat, 4 * dir_sector, 0xFFFFFFFE);
  out += fat;
  // This must come before the directory entry is written, because that entry records
  // stream.size(). The stated length therefore includes the zero padding: 5,000 bytes are listed
  // as 5,120.
  stream.resize(data_sectors * 512, '\0');
  out += stream;
  std::string dir(512, '\0');
  // An entry takes 128 bytes, so the sector holds four; the two left unwritten stay zero, which
  // means unused. Each byte of the name is widened to one UTF-16 unit, so names must be ASCII, and
  // the 64-byte name field allows 31 characters plus the terminator.
  auto entry = [&](std::size_t idx, const std::string& n, std::uint8_t type, std::uint32_t start,
                   std::uint32_t size, std::uint32_t child) {
    std::size_t base = idx * 128;
    for (std::size_t i = 0; i < n.size(); ++i) put16(dir, base + 2 * i, static_cast<unsigned char>(n[i]));
    // The name length is in bytes and includes the terminating zero: "Workbook" gives 18.
    put16(dir, base + 0x40, static_cast<std::uint16_t>(2 * (n.size() + 1)));
    dir[base + 0x42] = static_cast<char>(type);
    dir[base + 0x43] = 1;
    put32(dir, base + 0x44, 0xFFFFFFFF);
    put32(dir, base + 0x48, 0xFFFFFFFF);
    put32(dir, base + 0x4C, child);
    put32(dir, base + 0x74, start);
    put32(dir, base + 0x78, size);
  };
  // The root's child is entry 1, the stream. The stream has no siblings or children, so the tree
  // ends there.
  entry(0, "Root Entry", 5, 0xFFFFFFFE, 0, 1);
  entry(1, name, 2, static_cast<std::uint32_t>(fat_sectors), static_cast<std::uint32_t>(stream.size()), 0xFFFFFFFF);
  out += dir;
  return out;
}

// Keeps only the low 16 bits of v; larger values have to go through le32.
std::string le16(unsigned v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string le32(unsigned v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// The length field is 16 bits wide and data is not split here. Anything longer than one record may
// hold has to be cut into CONTINUE records by the caller, as xls_reused_string does.
std::string biff_record(std::uint16_t type, const std::string& data) {
  return le16(type) + le16(static_cast<unsigned>(data.size())) + data;
}

// Lays out a workbook stream with one sheet: the globals from their BOF to their EOF record, then
// the sheet's own BOF, records and EOF. The caller's records go in without either kind of frame.
std::string biff_book(const std::string& globals_records, const std::string& sheet_records) {
  std::string bof_globals = biff_record(0x0809, le16(0x0600) + le16(0x0005) + std::string(12, '\0'));
  std::string name = "S";
  // BOUNDSHEET's offset is fixed after the globals are laid out.
  auto globals = [&](unsigned offset) {
    return bof_globals + biff_record(0x0085, le32(offset) + std::string(2, '\0') + "\x01\x00" + name) +
           globals_records + biff_record(0x000A, "");
  };
  // The offset always takes four bytes, so a first pass with 0 has the same length as the final
  // one. That length is also where the sheet's BOF starts, which is the position the globals must
  // state.
  unsigned offset = static_cast<unsigned>(globals(0).size());
  return globals(offset) + biff_record(0x0809, le16(0x0600) + le16(0x0010) + std::string(12, '\0')) +
         sheet_records + biff_record(0x000A, "");
}

// Type and size are both written in groups of seven bits, lowest first, with the high bit set
// while more follow: 0x9C becomes 9C 01, and a size of 17 is the single byte 11.
std::string biff12_record(std::uint32_t type, const std::string& data) {
  auto varint = [](std::uint32_t v) {
    std::string out;
    // The body runs once even for zero, so record type 0x00 still writes its one byte.
    do {
      out += static_cast<char>((v & 0x7F) | (v > 0x7F ? 0x80 : 0));
      v >>= 7;
    } while (v != 0);
    return out;
  };
  return varint(type) + varint(static_cast<std::uint32_t>(data.size())) + data;
}

namespace {

// UTF-16LE code units of UTF-8 text.
std::string utf16le(const std::string& utf8) {
  std::string out;
  for (std::size_t pos = 0; pos < utf8.size();) {
    // next_scalar moves pos past the character it reads, which is what advances this loop.
    char32_t c = util::next_scalar(utf8, pos);
    if (c >= 0x10000) {
      // Splits a character beyond U+FFFF into a surrogate pair. For U+1F600 the remainder is
      // 0xF600, whose upper bits give D83D and whose low ten bits give DE00.
      c -= 0x10000;
      out += le16(0xD800 + static_cast<unsigned>(c >> 10));
      c = 0xDC00 + (c & 0x3FF);
    }
    out += le16(static_cast<unsigned>(c));
  }
  return out;
}

// XLWideString: the count of UTF-16 units, then the units.
std::string wide(const std::string& utf8) {
  const std::string units = utf16le(utf8);
  // The count is in units, not bytes or characters: a character beyond U+FFFF counts as two.
  return le32(static_cast<unsigned>(units.size() / 2)) + units;
}

}  // namespace

// Makes a workbook with a single sheet named S. The "rId1" in the workbook record has to match the
// relationship id below, as that is the only link to the sheet part. Cells name shared strings by
// their position in the vector. The sheet records are written exactly as given, so row records
// must come from the caller.
std::string xlsb_bytes(const std::vector<std::string>& shared_strings, const std::string& sheet_records) {
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  std::string sst;
  for (const auto& s : shared_strings) sst += biff12_record(0x13, std::string(1, '\0') + wide(s));
  return zip_bytes({
      {"[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>"},
      {"xl/workbook.bin", biff12_record(0x9C, le32(0) + le32(1) + wide("rId1") + wide("S"))},
      {"xl/_rels/workbook.bin.rels",
       "<?xml version=\"1.0\"?><Relationships>"
       "<Relationship Id=\"rId1\" Type=\"" + rel + "worksheet\" Target=\"worksheets/sheet1.bin\"/>"
       "<Relationship Id=\"rS\" Type=\"" + rel + "sharedStrings\" Target=\"sharedStrings.bin\"/></Relationships>"},
      {"xl/sharedStrings.bin", sst},
      {"xl/worksheets/sheet1.bin", sheet_records},
  });
}

// Rows are filled 256 cells at a time, so 200 cells make one row and 35,000 make 137. Neither rows
// nor cells carry a reference, and a reader has to place them by order. Zero cells give an empty
// sheetData.
std::string xlsx_reused_string(const std::string& text, std::size_t cells, const Parts& other_parts) {
  std::string data = "<sheetData>";
  for (std::size_t i = 0; i < cells; ++i) {
    if (i % 256 == 0) data += i ? "</row><row>" : "<row>";
    data += "<c t=\"s\"><v>0</v></c>";
  }
  return xlsx_bytes({{"S", data + (cells ? "</row>" : "") + "</sheetData>"}}, {text}, {}, false, "", other_parts);
}

std::string xls_reused_string(const std::string& text, std::size_t cells) {
  // One wide string; its units run on in CONTINUE records of 8,224 bytes
  // at most, each opening with the option byte of wide characters.
  const std::string units = utf16le(text);
  // The 11 bytes are the two counts, the string's length and its option byte. Rounding down to an
  // even number gives 8,212, so no UTF-16 unit is split between records. For 40,000 characters of
  // two bytes each, 71,788 bytes remain, which take nine CONTINUE records.
  const std::size_t first = (8224 - 11) / 2 * 2;
  std::string sst = biff_record(0x00FC, le32(static_cast<unsigned>(cells)) + le32(1) +
                                            le16(static_cast<unsigned>(units.size() / 2)) + "\x01" +
                                            units.substr(0, first));
  // 8,222 bytes of units and the option byte make 8,223, within the limit and again with whole
  // units. A text that fits in the first record skips the loop.
  for (std::size_t at = first; at < units.size(); at += 8222)
    sst += biff_record(0x003C, std::string(1, '\x01').append(units, at, 8222));
  std::string records;
  for (std::size_t i = 0; i < cells; ++i)
    records += biff_record(0x00FD, le16(static_cast<unsigned>(i / 256)) + le16(static_cast<unsigned>(i % 256)) +
                                       le16(0) + le32(0));
  // The string's length is stored in 16 bits, so text must stay within 65,535 UTF-16 units. The
  // whole stream also has to fit the size cap of cfb_bytes.
  return cfb_bytes("Workbook", biff_book(sst, records));
}

std::string xlsb_reused_string(const std::string& text, std::size_t cells) {
  std::string records;
  for (std::size_t i = 0; i < cells; ++i) {
    // Cell records hold a column but no row, so each group of 256 must be preceded by its row
    // record; without it the cells would land in the row before.
    if (i % 256 == 0) records += biff12_record(0x00, le32(static_cast<unsigned>(i / 256)) + std::string(13, '\0'));
    records += biff12_record(0x07, le32(static_cast<unsigned>(i % 256)) + le32(0) + le32(0));
  }
  return xlsb_bytes({text}, records);
}

// The repetition is stated in attributes only, so the file stays about the same size whatever rows
// and cols say, while the cells it describes grow with their product.
std::string ods_repeated_cell(const std::string& text, std::uint32_t rows, std::uint32_t cols) {
  return ods_bytes("<table:table table:name=\"T\"><table:table-row table:number-rows-repeated=\"" +
                   std::to_string(rows) + "\"><table:table-cell office:value-type=\"string\" "
                   "table:number-columns-repeated=\"" + std::to_string(cols) + "\"><text:p>" + text +
                   "</text:p></table:table-cell></table:table-row></table:table>");
}

namespace {

// Takes a zero-based column and counts in base 26 without a zero digit, which is why one is
// subtracted before each division. 0 gives A, 25 gives Z, 26 becomes 27 and gives AA, and 255
// gives IV.
std::string column_name(std::size_t c) {
  std::string s;
  for (++c; c > 0; c = (c - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (c - 1) % 26));
  return s;
}

// One row of the ledger: its cells as texts and what kind each is
// (s: text, n: number, d: date serial, f: formula over the amounts).
struct LedgerCell {
  // realistic_xlsx picks a cell's style and markup by this letter; realistic_ods writes every kind
  // but s as a float.
  char kind;
  std::string text;
};

constexpr const char* kRemark = "根据双方于二零二一年三月一日签订的借款合同第五条之约定，借款人应按月支付利息并于到期日一次性归还本金。";
// Has to equal the number of cells ledger_row returns, because realistic_xlsx writes it as the
// span of each row.
constexpr std::size_t kLedgerCols = 12;  // the last one sparse

// Row 0 is the header and draws nothing from rng. Later rows draw from it as they are built, so a
// row's contents depend on the rows made before it, and callers go through them in order from a
// fresh generator.
std::vector<LedgerCell> ledger_row(std::size_t r, std::mt19937& rng) {
  static const char* const kFamily[] = {"张", "王", "李", "赵", "刘", "陈", "杨", "黄", "周", "吴", "徐", "孙"};
  static const char* const kGiven[] = {"伟", "芳", "娜", "敏", "静", "丽", "强", "磊", "军", "洋", "勇", "艳", "杰"};
  static const char* const kCity[] = {"北京", "上海", "广州", "深圳", "杭州", "成都", "武汉", "南京"};
  auto pick = [&](const auto& list) { return std::string(list[rng() % std::size(list)]); };
  if (r == 0) {
    return {{'s', "序号"}, {'s', "日期"}, {'s', "当事人"}, {'s', "住所"}, {'s', "电话"}, {'s', "本金"},
            {'s', "利率"}, {'s', "利息"}, {'s', "合计"}, {'s', "状态"}, {'s', "备注"}, {'s', "复核意见"}};
  }
  const double principal = static_cast<double>(1000 + rng() % 900'000) / 100.0 * 100;
  // Rates run from 0 to 0.2399 in steps of 0.0001. Interest and total are computed from the same
  // two numbers: 10,000 at 0.05 gives 500.00 and 10500.00.
  const double rate = static_cast<double>(rng() % 2400) / 10'000.0;
  char amount[32], interest[32], sum[32];
  std::snprintf(amount, sizeof amount, "%.2f", principal);
  std::snprintf(interest, sizeof interest, "%.2f", principal * rate);
  std::snprintf(sum, sizeof sum, "%.2f", principal * (1 + rate));
  std::vector<LedgerCell> row = {
      {'n', std::to_string(r)},
      {'d', std::to_string(44'000 + r % 1500)},
      {'s', pick(kFamily) + pick(kGiven) + pick(kGiven)},
      {'s', pick(kCity) + "市" + std::to_string(rng() % 300) + "号" + std::to_string(rng() % 30) + "栋"},
      {'s', "1" + std::to_string(3'000'000'000ull + rng() % 999'999'999ull)},
      {'n', amount},
      {'n', std::to_string(rate)},
      {'f', interest},
      {'f', sum},
      {'s', r % 7 == 0 ? "已结清" : "未结清"},
      {'s', kRemark},
      {'s', r % 97 == 0 ? "需补充借条原件" : ""},
  };
  return row;
}

}  // namespace

std::string xlsx_long_string_in_many_cells() {
  std::mt19937 rng(52);
  std::string text;
  while (text.size() < 30'000) {
    const char c = static_cast<char>(33 + rng() % 94);
    // "<" and "&" would need escaping in XML, and without "]" the sequence "]]>" cannot occur. The
    // remaining characters are random, so the text itself compresses little while the cells
    // pointing to it compress very well.
    if (c != '<' && c != '&' && c != ']') text += c;
  }
  std::string data = "<sheetData>";
  constexpr std::size_t kCells = 35'000, kPerRow = 50;
  for (std::size_t i = 0; i < kCells; ++i) {
    const std::string row = std::to_string(i / kPerRow + 1);
    if (i % kPerRow == 0) data += (i ? "</row><row r=\"" : "<row r=\"") + row + "\">";
    data += "<c r=\"" + column_name(i % kPerRow) + row + "\" t=\"s\"><v>0</v></c>";
  }
  // The loop leaves the last of its 700 rows open, and it is closed here.
  return xlsx_bytes({{"Sheet1", data + "</row></sheetData>"}}, {text});
}

// The seed is the length, so the same n gives the same bytes on every run, and two different
// lengths are not prefixes of one sequence by design.
std::string incompressible_bytes(std::size_t n) {
  std::mt19937_64 rng(n);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

std::string ods_repeated_into_millions() {
  // Starts after the opening table tag but includes the closing one, so each use below supplies
  // its own tag and name. One table describes 50,000 by 256 cells, 12.8 million, and the two
  // together 25.6 million.
  const std::string table = "<table:table-row table:number-rows-repeated=\"50000\"><table:table-cell "
                            "office:value-type=\"string\" table:number-columns-repeated=\"256\"><text:p>abcdefgh"
                            "</text:p></table:table-cell></table:table-row></table:table>";
  return ods_bytes("<table:table table:name=\"A\">" + table + "<table:table table:name=\"B\">" + table);
}

std::string realistic_xlsx(std::size_t rows) {
  std::mt19937 rng(7);
  std::vector<std::string> sst;
  std::map<std::string, std::size_t> index;
  std::string data = "<sheetData>";
  for (std::size_t r = 0; r < rows; ++r) {
    const std::string n = std::to_string(r + 1);
    data += "<row r=\"" + n + "\" spans=\"1:" + std::to_string(kLedgerCols) + "\">";
    const auto cells = ledger_row(r, rng);
    for (std::size_t c = 0; c < cells.size(); ++c) {
      const auto& cell = cells[c];
      if (cell.text.empty()) continue;
      const std::string ref = " r=\"" + column_name(c) + n + "\"";
      switch (cell.kind) {
        case 's': {
          // The size is read before the push, so a new text is given the position it is about to
          // take; a known text keeps its old one. The long remark is thus stored once for all
          // rows.
          auto [it, added] = index.try_emplace(cell.text, sst.size());
          if (added) sst.push_back(cell.text);
          data += "<c" + ref + " s=\"3\" t=\"s\"><v>" + std::to_string(it->second) + "</v></c>";
          break;
        }
        case 'd': data += "<c" + ref + " s=\"1\"><v>" + cell.text + "</v></c>"; break;
        case 'f':
          // Column 7 is H, the interest, computed as F times G; the other formula column is I, the
          // total of F and H. The value follows the formula, so a reader need not calculate.
          data += "<c" + ref + " s=\"2\"><f>" + (c == 7 ? "F" + n + "*G" + n : "F" + n + "+H" + n) + "</f><v>" +
                  cell.text + "</v></c>";
          break;
        default: data += "<c" + ref + " s=\"2\"><v>" + cell.text + "</v></c>";
      }
    }
    data += "</row>";
  }
  data += "</sheetData><mergeCells count=\"1\"><mergeCell ref=\"J1:K1\"/></mergeCells>";
  // The s numbers above index this list: 1 is format 14, a date, 2 is format 4 and 3 is format 49,
  // which is text. Reordering the list would change how the cells read.
  return xlsx_bytes({{"台账", data}}, sst, {0, 14, 4, 49});
}

// Equal neighbouring rows are gathered into one repeated row. The serial number makes every ledger
// row different, so each is written singly, and the block at the end adds rows / 10 + 1 more:
// 3,000 gives 3,301 rows in all. That block is two columns wide and leaves the table's width at
// 12.
std::string realistic_ods(std::size_t rows) {
  std::mt19937 rng(7);
  std::string table = "<table:table table:name=\"台账\">";
  std::string previous;
  std::size_t repeats = 0;
  auto flush = [&] {
    if (repeats == 0) return;
    // For a run, the plain opening tag is cut off up to its first ">" and replaced by one that
    // carries the count. Before the first row repeats is 0, and nothing is written.
    table += repeats == 1 ? previous
                          : "<table:table-row table:number-rows-repeated=\"" + std::to_string(repeats) + "\">" +
                                previous.substr(previous.find('>') + 1);
    repeats = 0;
  };
  for (std::size_t r = 0; r < rows; ++r) {
    std::string row = "<table:table-row>";
    const auto cells = ledger_row(r, rng);
    for (std::size_t c = 0; c < cells.size(); ++c) {
      const auto& cell = cells[c];
      // An empty cell is still written, since cells here have no reference and a skipped one would
      // shift those after it.
      if (cell.text.empty()) { row += "<table:table-cell/>"; continue; }
      if (cell.kind == 's') {
        row += "<table:table-cell office:value-type=\"string\"><text:p>" + cell.text + "</text:p></table:table-cell>";
      } else {
        row += "<table:table-cell table:style-name=\"ce" + std::to_string(c) + "\" office:value-type=\"float\" "
               "office:value=\"" + cell.text + "\"" + (cell.kind == 'f' ? " table:formula=\"of:=[.F1]*[.G1]\"" : "") +
               "><text:p>" + cell.text + "</text:p></table:table-cell>";
      }
    }
    row += "</table:table-row>";
    if (row == previous) { ++repeats; continue; }
    flush();
    previous = row;
    repeats = 1;
  }
  // The loop writes a row only when a different one follows, so the last is still waiting here.
  flush();
  // A block filled down by hand: one row, repeated as office suites write it.
  table += "<table:table-row table:number-rows-repeated=\"" + std::to_string(rows / 10 + 1) +
           "\"><table:table-cell office:value-type=\"string\" table:number-columns-repeated=\"2\"><text:p>" + kRemark +
           "</text:p></table:table-cell></table:table-row>";
  return ods_bytes(table + "</table:table>");
}

// Fields are joined without quoting, which works because no ledger text holds an ASCII comma, a
// quote or a line break; the commas in the remark are full-width. Rows without a review note end
// after 11 fields, the header after 12.
std::string realistic_csv(std::size_t rows) {
  std::mt19937 rng(7);
  std::string out;
  for (std::size_t r = 0; r < rows; ++r) {
    const auto cells = ledger_row(r, rng);
    std::size_t last = cells.size();
    while (last > 0 && cells[last - 1].text.empty()) --last;  // as spreadsheets export: no trailing commas
    for (std::size_t c = 0; c < last; ++c) out += (c ? "," : "") + cells[c].text;
    out += "\r\n";
  }
  return out;
}

std::filesystem::path write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  // Binary mode keeps line-feed bytes from being translated on Windows. The stream closes as the
  // function returns, so the caller can open the path at once.
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p;
}

// Only joins the path and does not look for the file. The macro must be defined as a string when
// this is compiled.
std::string fixture(const std::string& name) {
  return std::string(TESSORIN_TEST_FIXTURES) + "/spreadsheets/" + name;
}

}  // namespace testwb
