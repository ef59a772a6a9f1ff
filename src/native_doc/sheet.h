// Sheets as the document reader shows them: a grid of cell texts with its
// counters, a guessed header row, column widths and merged regions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "native_doc/cell_grid.h"

namespace native_doc {

// One merged region, 0-based, end row and end column included.
struct SpreadsheetMerge {
  std::uint64_t start_row = 0;
  std::uint64_t start_col = 0;
  std::uint64_t end_row = 0;
  std::uint64_t end_col = 0;
};

struct SpreadsheetSheet {
  std::string name;
  std::uint64_t total_rows = 0;
  std::uint64_t total_cols = 0;
  bool truncated = false;
  std::uint64_t header_row_idx = 0;
  std::vector<std::uint64_t> col_widths_px;
  CellGrid rows;
  std::vector<SpreadsheetMerge> merges;
};

// Bounds of what a sheet delivers, whatever the size of its source.
inline constexpr std::size_t kMaxRows = 50'000;
inline constexpr std::size_t kMaxCols = 256;
// Characters of one cell's text (the workbook formats' own cell limit), and
// bytes that always hold more than that many characters.
inline constexpr std::size_t kMaxCellChars = 32'767;
inline constexpr std::size_t kMaxCellBytes = 4 * kMaxCellChars;

// The text cut after its first kMaxCellChars characters.
std::string_view cut_cell_text(std::string_view text);
// Appends `more` to a cell's text being read, keeping at most `cap` bytes
// (the text is cut to its characters once whole).
void append_cell_text(std::string& text, std::string_view more, std::size_t cap = kMaxCellBytes);

// JSON forms with the keys in field order (read by the front end and by the
// engine's office runner, so the order is part of the format).
nlohmann::ordered_json to_json(const SpreadsheetMerge& m);
nlohmann::ordered_json to_json(const SpreadsheetSheet& s);
nlohmann::ordered_json to_json(const std::vector<SpreadsheetSheet>& sheets);

// The sheets file: the sheets as one compact JSON array, invalid UTF-8
// replaced. The import writes it as `_xls_sheets.json` and ts-sheets prints
// it, so the engine reads one form whichever hands it over.
std::string sheets_file_text(const std::vector<SpreadsheetSheet>& sheets);

// True when the text holds only Unicode white space (or nothing).
bool is_blank(std::string_view text);

// Index of the header row: the first of the first 20 rows with three or more
// filled cells, else the first of the first 10 with two or more, else 0.
std::size_t detect_header_row(const CellGrid& rows);

// One width in pixels (84..420) per column, measured on the header row and
// the 250 rows after it, at most 120 characters of each cell's first line.
std::vector<std::uint64_t> compute_col_widths_px(const CellGrid& rows,
                                                 std::size_t header_row_idx,
                                                 std::size_t column_count);

// The stand-in for a workbook without readable sheets.
SpreadsheetSheet empty_sheet(std::string name);

}  // namespace native_doc
