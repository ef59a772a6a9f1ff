// Small workbook writers for tests: ZIP containers of given parts (xlsx,
// xlsb, ods) and compound files holding one stream (xls).
#pragma once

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
// XML), with the given shared strings and cellXfs numFmtIds.
struct XlsxSheet {
  std::string name;
  std::string body;  // children of <worksheet>: <sheetData>...</sheetData>...
};
std::string xlsx_bytes(const std::vector<XlsxSheet>& sheets,
                       const std::vector<std::string>& shared_strings = {},
                       const std::vector<int>& xf_num_fmts = {}, bool date1904 = false,
                       const std::string& num_fmts_xml = "");

// An ods whose office:spreadsheet holds `tables_xml`.
std::string ods_bytes(const std::string& tables_xml);

// A compound file (version 3, 512-byte sectors) holding one stream `name`.
std::string cfb_bytes(const std::string& name, const std::string& stream);

std::filesystem::path write_bytes(const std::filesystem::path& p, const std::string& bytes);

std::string fixture(const std::string& name);  // path of tests/fixtures/spreadsheets/<name>

}  // namespace testwb
