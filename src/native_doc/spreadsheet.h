// Reading workbooks (xlsx, xlsm, xls, xlsb, ods) and delimited text tables
// (csv, tsv) into SpreadsheetSheet records for the document reader and the
// import's sheets file. Pure functions of their input.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "native_doc/sheet.h"
#include "native_doc/text_decode.h"

namespace native_doc {

// The sheets of a workbook, in workbook order, hidden ones included; the kind
// is recognised from the file's bytes, not its name. A sheet that cannot be
// read is left out; when none is left the result is one empty "Sheet1". A
// cell's text is cut after kMaxCellChars characters. Fails with
// "无法打开电子表格: {}" and the reader's reason when the file is no readable
// workbook (missing, unknown kind, damaged container, encrypted) or when its
// sheets would hold more than the sheet set's budget for a file of its size
// (sheet_builder.h).
std::expected<std::vector<SpreadsheetSheet>, std::string> parse_excel_file(const std::string& path);

// One sheet from a csv or tsv file (`ext` in lower case) and the label of the
// encoding it was decoded in. The delimiter is the tab for "tsv", else chosen
// from the first five lines (tab, semicolon or comma). Fields are cut as
// workbook cells are. Fails with
// "无法读取表格文件: {}" and the system's reason when the file cannot be read,
// or the bound passed when its cells, the blanks that fill the rows
// included, would hold more than a workbook of its size may.
std::expected<std::pair<SpreadsheetSheet, std::string>, std::string> parse_delimited_file(
    const std::string& path, const std::string& ext);

}  // namespace native_doc
