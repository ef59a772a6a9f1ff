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
  bool shrink = row < min_row_ || col < min_col_;
  min_row_ = std::min(min_row_, row);
  max_row_ = std::max(max_row_, row);
  min_col_ = std::min(min_col_, col);
  max_col_ = std::max(max_col_, col);
  if (shrink) evict();
}

bool SheetBuilder::keeps(std::uint32_t row, std::uint32_t col) const {
  return std::uint64_t{row} < std::uint64_t{min_row_} + kMaxRows &&
         std::uint64_t{col} < std::uint64_t{min_col_} + kMaxCols;
}

// The origin moved up or left: drop what now lies beyond the window.
void SheetBuilder::evict() {
  rows_.erase(rows_.lower_bound(static_cast<std::uint32_t>(
                  std::min<std::uint64_t>(std::uint64_t{min_row_} + kMaxRows, UINT32_MAX))),
              rows_.end());
  for (auto& [r, cells] : rows_)
    std::erase_if(cells, [&](const auto& c) { return !keeps(r, c.first); });
}

void SheetBuilder::put(std::uint32_t row, std::uint32_t col, const CellValue& value) {
  if (value.kind == CellValue::Kind::Empty) return;
  widen(row, col);
  if (keeps(row, col)) rows_[row].emplace_back(col, cell_to_text(value));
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
  for (std::uint64_t r = row; r <= row_end; ++r) {
    Row& cells = rows_[static_cast<std::uint32_t>(r)];
    for (std::uint64_t c = col; c <= col_end; ++c) cells.emplace_back(static_cast<std::uint32_t>(c), text);
  }
}

SpreadsheetSheet SheetBuilder::finish(std::string name, bool with_merges) && {
  SpreadsheetSheet s;
  s.name = std::move(name);
  if (!any_) return s;
  const std::uint64_t height = std::uint64_t{max_row_} - min_row_ + 1;
  const std::uint64_t width = std::min<std::uint64_t>(std::uint64_t{max_col_} - min_col_ + 1, kMaxCols);
  // Last filled row (1-based) and widest filled column among the kept cells.
  std::uint64_t last_row = 0, cols = 0;
  for (const auto& [r, cells] : rows_) {
    for (const auto& [c, text] : cells) {
      if (c - min_col_ >= width || is_blank(text)) continue;
      last_row = std::max<std::uint64_t>(last_row, r - min_row_ + 1);
      cols = std::max<std::uint64_t>(cols, c - min_col_ + 1);
    }
  }
  s.rows.assign(last_row, std::vector<std::string>(cols));
  for (auto& [r, cells] : rows_) {
    if (r - min_row_ >= last_row) break;
    auto& out = s.rows[r - min_row_];
    for (auto& [c, text] : cells)
      if (c - min_col_ < cols) out[c - min_col_] = std::move(text);
  }
  rows_.clear();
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
