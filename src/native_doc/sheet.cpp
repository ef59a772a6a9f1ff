/*
 * Supplies the format-independent steps of making a sheet: bounding cell text, finding the header
 * row, sizing columns and writing JSON. The header row feeds the width calculation, so it has to
 * be detected first. Both work on the finished grid and treat a cell as UTF-8 text. The JSON
 * functions build on each other, from merge to sheet to list, and the file text is the compact
 * form of that list.
 */
#include "native_doc/sheet.h"

#include <algorithm>

#include "util/json.h"
#include "util/text.h"

namespace native_doc {

namespace {

constexpr std::size_t kHeaderRowsStrong = 20;  // rows examined for 3+ filled cells
constexpr std::size_t kHeaderRowsWeak = 10;    // rows examined for 2+ filled cells
constexpr std::size_t kWidthSampleRows = 250;  // rows after the header measured
constexpr std::size_t kMeasuredChars = 120;
constexpr std::uint64_t kStartUnits = 8;
constexpr std::uint64_t kPxPerUnit = 8;
constexpr std::uint64_t kMarginPx = 26;
constexpr std::uint64_t kMinPx = 84;
constexpr std::uint64_t kMaxPx = 420;

std::size_t filled_count(const CellGrid::Row& row) {
  return static_cast<std::size_t>(
      std::count_if(row.begin(), row.end(), [](std::string_view c) { return !is_blank(c); }));
}

// Units of the cell's first line: 1 per ASCII character, 2 for any other.
std::uint64_t measure(std::string_view line) {
  // Only the first line is measured; the carriage return of a "\r\n" break is removed next so that
  // it adds no width.
  if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::uint64_t units = 0;
  std::size_t pos = 0;
  // Counts characters, not bytes; next_scalar moves `pos` past each one. The bound keeps very long
  // cells cheap to measure.
  for (std::size_t n = 0; n < kMeasuredChars && pos < line.size(); ++n) {
    char32_t c = util::next_scalar(line, pos);
    units += c < 0x80 ? 1 : 2;
  }
  return units;
}

}  // namespace

std::string_view cut_cell_text(std::string_view text) {
  // A character takes at least one byte, so text this short in bytes cannot hold too many
  // characters and needs no scan.
  if (text.size() <= kMaxCellChars) return text;
  // Characters are counted by their first bytes, so a cut never splits one.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // True at the first byte of the character after the last one allowed, so everything before it
    // is kept whole.
    if (chars++ == kMaxCellChars) return text.substr(0, i);
  }
  return text;
}

void append_cell_text(std::string& text, std::string_view more, std::size_t cap) {
  // The cap counts bytes, where cut_cell_text counts characters. The size test also keeps the
  // subtraction from going below zero once the text is full.
  if (text.size() < cap) text.append(more.substr(0, cap - text.size()));
}

bool is_blank(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      char c = text[pos++];
      // The range from tab to carriage return covers codes 9 to 13, including line feed, vertical
      // tab and form feed.
      if (!(c == ' ' || (c >= '\t' && c <= '\r'))) return false;
      continue;
    }
    if (!util::is_white_space(util::next_scalar(text, pos))) return false;
  }
  return true;
}

std::size_t detect_header_row(const CellGrid& rows) {
  // The strong pass finishes before the weak one starts: with two filled cells in row 0 and three
  // in row 4, row 4 wins. With no match, or no rows at all, the answer is 0, so callers must check
  // that the row exists.
  for (std::size_t i = 0; i < rows.size() && i < kHeaderRowsStrong; ++i)
    if (filled_count(rows[i]) >= 3) return i;
  for (std::size_t i = 0; i < rows.size() && i < kHeaderRowsWeak; ++i)
    if (filled_count(rows[i]) >= 2) return i;
  return 0;
}

std::vector<std::uint64_t> compute_col_widths_px(const CellGrid& rows,
                                                 std::size_t header_row_idx,
                                                 std::size_t column_count) {
  std::vector<std::uint64_t> units(column_count, kStartUnits);
  auto raise = [&](const CellGrid::Row& row, std::uint64_t extra) {
    // Rows may be shorter or longer than the column count; cells beyond it are ignored.
    std::size_t n = std::min(row.size(), column_count);
    for (std::size_t c = 0; c < n; ++c) units[c] = std::max(units[c], measure(row[c]) + extra);
  };
  if (header_row_idx < rows.size()) {
    // Header cells get two extra units, 16 px, over the same text in a data row.
    raise(rows[header_row_idx], 2);
    std::size_t end = std::min(rows.size(), header_row_idx + 1 + kWidthSampleRows);
    for (std::size_t r = header_row_idx + 1; r < end; ++r) raise(rows[r], 0);
  }
  std::vector<std::uint64_t> px;
  px.reserve(column_count);
  // A column with nothing longer than the starting 8 units gets 8 * 8 + 26 = 90 px; from 50 units
  // on, 426 px and more are cut to 420.
  for (std::uint64_t u : units) px.push_back(std::clamp(u * kPxPerUnit + kMarginPx, kMinPx, kMaxPx));
  return px;
}

SpreadsheetSheet empty_sheet(std::string name) {
  SpreadsheetSheet s;
  s.name = std::move(name);
  return s;
}

nlohmann::ordered_json to_json(const SpreadsheetMerge& m) {
  nlohmann::ordered_json j;
  j["start_row"] = m.start_row;
  j["start_col"] = m.start_col;
  j["end_row"] = m.end_row;
  j["end_col"] = m.end_col;
  return j;
}

nlohmann::ordered_json to_json(const SpreadsheetSheet& s) {
  nlohmann::ordered_json j;
  j["name"] = s.name;
  j["total_rows"] = s.total_rows;
  j["total_cols"] = s.total_cols;
  j["truncated"] = s.truncated;
  j["header_row_idx"] = s.header_row_idx;
  j["col_widths_px"] = s.col_widths_px;
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  // Cells are written as strings in grid order, so the header and merge indexes refer to positions
  // in this array.
  for (const CellGrid::Row row : s.rows) {
    nlohmann::ordered_json cells = nlohmann::ordered_json::array();
    for (std::string_view cell : row) cells.push_back(cell);
    rows.push_back(std::move(cells));
  }
  j["rows"] = std::move(rows);
  nlohmann::ordered_json merges = nlohmann::ordered_json::array();
  for (const auto& m : s.merges) merges.push_back(to_json(m));
  j["merges"] = std::move(merges);
  return j;
}

nlohmann::ordered_json to_json(const std::vector<SpreadsheetSheet>& sheets) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& s : sheets) j.push_back(to_json(s));
  return j;
}

std::string sheets_file_text(const std::vector<SpreadsheetSheet>& sheets) {
  return util::dump_compact(to_json(sheets));
}

}  // namespace native_doc
