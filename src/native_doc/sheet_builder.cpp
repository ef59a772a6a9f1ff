#include "native_doc/sheet_builder.h"

#include <algorithm>

namespace native_doc {

void SheetBuilder::widen(std::uint32_t row, std::uint32_t col) {
  if (!any_) {
    any_ = true;
    min_row_ = max_row_ = row;
    min_col_ = max_col_ = col;
    return;
  }
  const std::uint32_t old_row = min_row_, old_col = min_col_;
  min_row_ = std::min(min_row_, row);
  max_row_ = std::max(max_row_, row);
  min_col_ = std::min(min_col_, col);
  max_col_ = std::max(max_col_, col);
  if (min_row_ != old_row || min_col_ != old_col) shift(old_row, old_col);
}

bool SheetBuilder::keeps(std::uint32_t row, std::uint32_t col) const {
  return std::uint64_t{row} < std::uint64_t{min_row_} + kMaxRows &&
         std::uint64_t{col} < std::uint64_t{min_col_} + kMaxCols;
}

// The origin moved up or left (cells out of order): move the kept cells and
// drop what now lies beyond the window.
void SheetBuilder::shift(std::uint32_t old_min_row, std::uint32_t old_min_col) {
  const std::uint64_t dr = old_min_row - min_row_, dc = old_min_col - min_col_;
  if (dr > 0) {
    if (dr >= kMaxRows) grid_.clear();
    else grid_.insert(grid_.begin(), static_cast<std::size_t>(dr), {});
    if (grid_.size() > kMaxRows) grid_.resize(kMaxRows);
  }
  if (dc > 0) {
    for (auto& row : grid_) {
      if (row.empty()) continue;
      if (dc >= kMaxCols) { row.clear(); continue; }
      row.insert(row.begin(), static_cast<std::size_t>(dc), std::string());
      if (row.size() > kMaxCols) row.resize(kMaxCols);
    }
  }
}

std::string& SheetBuilder::slot(std::uint32_t row, std::uint32_t col) {
  const std::size_t r = row - min_row_, c = col - min_col_;
  if (grid_.size() <= r) {
    // A sheet this long takes room for every row it may deliver at once:
    // room never written costs no memory, while each doubling copies all.
    if (r >= grid_.capacity() && r >= 4096) grid_.reserve(kMaxRows);
    grid_.resize(r + 1);
  }
  auto& cells = grid_[r];
  if (cells.size() <= c) {
    if (cells.empty()) cells.reserve(std::min<std::size_t>(std::size_t{max_col_} - min_col_ + 1, kMaxCols));
    cells.resize(c + 1);
  }
  return cells[c];
}

void SheetBuilder::put_text(std::uint32_t row, std::uint32_t col, std::string_view text) {
  widen(row, col);
  if (!keeps(row, col)) return;
  while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  // A fresh string holds exactly the text; assigning into an empty one would
  // reserve twice its inline capacity, a third more memory per long text.
  std::string& s = slot(row, col);
  if (s.capacity() < text.size()) s = std::string(text);
  else s.assign(text);
}

void SheetBuilder::put(std::uint32_t row, std::uint32_t col, const CellValue& value) {
  if (value.kind == CellValue::Kind::Empty) return;
  widen(row, col);
  if (!keeps(row, col)) return;
  slot(row, col) = cell_to_text(value);
}

void SheetBuilder::put_block(std::uint32_t row, std::uint32_t rows, std::uint32_t col,
                             std::uint32_t cols, const CellValue& value) {
  if (value.kind == CellValue::Kind::Empty || rows == 0 || cols == 0) return;
  auto last = [](std::uint32_t first, std::uint32_t n) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{first} + n - 1, UINT32_MAX));
  };
  const std::uint32_t last_row = last(row, rows), last_col = last(col, cols);
  widen(row, col);
  widen(last_row, last_col);
  if (!keeps(row, col)) return;
  const std::uint64_t row_end = std::min<std::uint64_t>(last_row, std::uint64_t{min_row_} + kMaxRows - 1);
  const std::uint64_t col_end = std::min<std::uint64_t>(last_col, std::uint64_t{min_col_} + kMaxCols - 1);
  const std::string text = cell_to_text(value);
  for (std::uint64_t r = row; r <= row_end; ++r)
    for (std::uint64_t c = col; c <= col_end; ++c)
      slot(static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(c)) = text;
}

SpreadsheetSheet SheetBuilder::finish(std::string name, bool with_merges) && {
  SpreadsheetSheet s;
  s.name = std::move(name);
  if (!any_) return s;
  const std::uint64_t height = std::uint64_t{max_row_} - min_row_ + 1;
  // Last filled row (1-based) and widest filled column.
  std::uint64_t last_row = 0, cols = 0;
  for (std::size_t r = 0; r < grid_.size(); ++r) {
    const auto& row = grid_[r];
    for (std::size_t c = row.size(); c-- > 0;) {
      if (is_blank(row[c])) continue;
      last_row = r + 1;
      cols = std::max<std::uint64_t>(cols, c + 1);
      break;
    }
  }
  grid_.resize(last_row);
  if (grid_.capacity() > 2 * grid_.size()) grid_.shrink_to_fit();
  for (auto& row : grid_) row.resize(cols);
  s.rows = std::move(grid_);
  s.total_cols = last_row == 0 ? 0 : cols;
  if (with_merges) {
    for (const auto& m : merges_) {
      if (m.end_row < m.start_row || m.end_col < m.start_col) continue;
      if (m.end_row == m.start_row && m.end_col == m.start_col) continue;
      if (m.end_row < min_row_ || m.end_col < min_col_) continue;
      SpreadsheetMerge t{std::max<std::uint64_t>(m.start_row, min_row_) - min_row_,
                         std::max<std::uint64_t>(m.start_col, min_col_) - min_col_,
                         m.end_row - min_row_, m.end_col - min_col_};
      if (t.start_row >= last_row || t.start_col >= s.total_cols) continue;
      t.end_row = std::min<std::uint64_t>(t.end_row, last_row - 1);
      t.end_col = std::min<std::uint64_t>(t.end_col, s.total_cols - 1);
      s.merges.push_back(t);
    }
  }
  s.header_row_idx = detect_header_row(s.rows);
  s.col_widths_px = compute_col_widths_px(s.rows, s.header_row_idx, s.total_cols);
  s.truncated = height > kMaxRows;
  s.total_rows = s.truncated ? height : last_row;
  return s;
}

}  // namespace native_doc
