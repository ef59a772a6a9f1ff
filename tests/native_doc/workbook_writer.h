// Small workbook writers for tests: ZIP containers of given parts (xlsx,
// xlsb, ods) and compound files holding one stream (xls).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace testwb {

using Parts = std::vector<std::pair<std::string, std::string>>;

// Writes a ZIP file of the given entries (deflated, or stored when `stored`)
// and returns its bytes.
std::string zip_bytes(const Parts& parts, bool stored = false);

// An xlsx of one sheet per entry of `sheets` (name, sheetData/mergeCells
// XML), with the given shared strings and cellXfs numFmtIds, and any other
// parts (pictures) as given.
struct XlsxSheet {
  std::string name;
  std::string body;  // children of <worksheet>: <sheetData>...</sheetData>...
};
std::string xlsx_bytes(const std::vector<XlsxSheet>& sheets,
                       const std::vector<std::string>& shared_strings = {},
                       const std::vector<int>& xf_num_fmts = {}, bool date1904 = false,
                       const std::string& num_fmts_xml = "", const Parts& other_parts = {});

// An ods whose office:spreadsheet holds `tables_xml`.
std::string ods_bytes(const std::string& tables_xml);

// A compound file (version 3, 512-byte sectors) holding one stream `name`.
std::string cfb_bytes(const std::string& name, const std::string& stream);

// Little-endian numbers.
std::string le16(unsigned v);
std::string le32(unsigned v);

// A BIFF8 record, and the workbook stream of an xls with one sheet "S":
// its globals (BOF, the sheet, `globals_records` such as an SST with its
// CONTINUEs, EOF), then the sheet's BOF, `sheet_records` and EOF.
std::string biff_record(std::uint16_t type, const std::string& data);
std::string biff_book(const std::string& globals_records, const std::string& sheet_records);

// A BIFF12 record, and an xlsb with one sheet "S" made of `sheet_records`,
// with the given shared strings.
std::string biff12_record(std::uint32_t type, const std::string& data);
std::string xlsb_bytes(const std::vector<std::string>& shared_strings, const std::string& sheet_records);

// Workbooks whose cells reuse one text far more often than real ones do:
// `text` in `cells` cells, 256 to a row, through the shared strings of an
// xlsx, an xls (the text as UTF-16, in CONTINUE records as needed) and an
// xlsb; and one OpenDocument string cell repeated over `rows` x `cols`.
std::string xlsx_reused_string(const std::string& text, std::size_t cells, const Parts& other_parts = {});
std::string xls_reused_string(const std::string& text, std::size_t cells);
std::string xlsb_reused_string(const std::string& text, std::size_t cells);
std::string ods_repeated_cell(const std::string& text, std::uint32_t rows, std::uint32_t cols);

// The two workbooks that grew far past their size under the
// absolute bounds alone: an xlsx of under 128 KiB whose one shared string
// of 30,000 random characters is used by 35,000 cells (1.05 GB of text),
// and an ods of under a kilobyte whose repeat attributes make two sheets
// of 256 x 50,000 cells.
std::string xlsx_long_string_in_many_cells();
// `n` bytes that do not compress, as a picture's.
std::string incompressible_bytes(std::size_t n);
std::string ods_repeated_into_millions();

// Workbooks as people make them, `rows` rows of a case ledger: a header,
// numbers, dates and amounts with their styles, formulas with their cached
// values, many distinct names and addresses, a standard remark of about 70
// characters filled down its column, and a sparse column far right; the
// ods keeps identical neighbours in repeat attributes as office suites
// write them. The csv holds the same cells.
std::string realistic_xlsx(std::size_t rows);
std::string realistic_ods(std::size_t rows);
std::string realistic_csv(std::size_t rows);

std::filesystem::path write_bytes(const std::filesystem::path& p, const std::string& bytes);

std::string fixture(const std::string& name);  // path of tests/fixtures/spreadsheets/<name>

}  // namespace testwb
