/*
 * Gathers one sheet's cells, keeps those within a bounded window and builds the finished sheet
 * from them. A cell first widens the counted range, then is dropped if it lies outside the window;
 * otherwise it goes to the grid when it follows the last cell there, and to the sorted late cells
 * when not. Finishing joins the two, trims blank edges, shifts the merged regions and charges for
 * the blanks delivered. Builders given the same budget draw on one total, and once a bound is
 * passed every later share is refused.
 */
#include "native_doc/sheet_builder.h"

#include <algorithm>

namespace native_doc {

std::uint64_t RatioBound::for_file(std::uint64_t file_bytes) const {
  // Capped at UINT64_MAX, since a wrapped product could give a huge file a tiny bound. With
  // kTextRatio a 100,000-byte file scales to 10,000,000 bytes and so gets the 32 MiB floor.
  const std::uint64_t scaled =
      per_byte != 0 && file_bytes > UINT64_MAX / per_byte ? UINT64_MAX : file_bytes * per_byte;
  return std::max(scaled, floor);
}

SheetSetBudget::SheetSetBudget(std::uint64_t file_bytes, std::uint64_t text_bytes, std::uint64_t cells,
                               RatioBound text_ratio, RatioBound cell_ratio, std::size_t sheet_merges)
    : SheetSetBudget(text_bytes, cells, sheet_merges) {
  // The ratio is recorded only when it lowers the limit, so the reason names it only when it
  // applies.
  if (const std::uint64_t t = text_ratio.for_file(file_bytes); t < text_limit_) {
    text_limit_ = t;
    text_ratio_ = text_ratio;
  }
  if (const std::uint64_t c = cell_ratio.for_file(file_bytes); c < cell_limit_) {
    cell_limit_ = c;
    cell_ratio_ = cell_ratio;
  }
}

bool SheetSetBudget::take(std::uint64_t text_bytes, std::uint64_t cells) {
  if (spent()) return false;
  text_ += text_bytes;
  cells_ += cells;
  // A total equal to its limit still passes. The reason text doubles as the spent flag, so setting
  // it makes every later take fail.
  if (text_ > text_limit_) {
    text_passed();
  } else if (cells_ > cell_limit_) {
    reason_ = "单元格与合并区域过多（合计超过 " + std::to_string(cell_limit_) + " 个";
    if (cell_ratio_.per_byte != 0)
      reason_ += "：上限为文件每字节 " + std::to_string(cell_ratio_.per_byte) + " 个，至少 " +
                 std::to_string(cell_ratio_.floor) + " 个";
    reason_ += "）";
  }
  return !spent();
}

bool SheetSetBudget::take_table_text(std::uint64_t text_bytes) {
  if (spent()) return false;
  table_text_ += text_bytes;
  if (table_text_ > text_limit_) text_passed();
  return !spent();
}

void SheetSetBudget::text_passed() {
  reason_ = "单元格文字过多（合计超过 " + std::to_string(text_limit_ >> 20) + " MiB";
  if (text_ratio_.per_byte != 0)
    reason_ += "：上限为文件大小的 " + std::to_string(text_ratio_.per_byte) + " 倍，至少 " +
               std::to_string(text_ratio_.floor >> 20) + " MiB";
  reason_ += "）";
}

void SheetSetBudget::give_back(std::uint64_t text_bytes, std::uint64_t cells) {
  // Clamped so the unsigned totals cannot wrap below zero. The reason is left alone: a spent
  // budget stays spent.
  text_ -= std::min(text_, text_bytes);
  cells_ -= std::min(cells_, cells);
}

bool SheetBuilder::take(std::uint64_t text_bytes, std::uint64_t cells) {
  if (!budget_->take(text_bytes, cells)) return false;
  text_taken_ += text_bytes;
  cells_taken_ += cells;
  return true;
}

void SheetBuilder::clear() {
  // Must come before the reset below, which zeroes the two counts being returned.
  budget_->give_back(text_taken_, cells_taken_);
  *this = SheetBuilder(*budget_);
}

void SheetBuilder::add_merge(const SpreadsheetMerge& m) {
  // Reversed and single-cell regions are never delivered.
  if (m.end_row < m.start_row || m.end_col < m.start_col) return;
  if (m.end_row == m.start_row && m.end_col == m.start_col) return;
  // The list may reach the bound exactly; one region more empties it, and the flag keeps later
  // ones from starting a partial list.
  if (merges_.size() >= budget_->sheet_merges()) {
    merges_overflow_ = true;
    merges_ = {};
  }
  if (!merges_overflow_) merges_.push_back(m);
}

void SheetBuilder::widen(std::uint32_t row, std::uint32_t col) {
  if (!any_) {
    any_ = true;
    min_row_ = max_row_ = row;
    min_col_ = max_col_ = col;
    return;
  }
  min_row_ = std::min(min_row_, row);
  max_row_ = std::max(max_row_, row);
  min_col_ = std::min(min_col_, col);
  max_col_ = std::max(max_col_, col);
}

bool SheetBuilder::keeps(std::uint32_t row, std::uint32_t col) const {
  // 64-bit sums keep an origin near the top of the 32-bit range from wrapping. With min_row_ 10,
  // rows 10 to 50,009 are kept.
  return std::uint64_t{row} < std::uint64_t{min_row_} + kMaxRows &&
         std::uint64_t{col} < std::uint64_t{min_col_} + kMaxCols;
}

void SheetBuilder::store(std::uint32_t row, std::uint32_t col, std::string_view text) {
  if (grid_.empty()) {
    grid_row0_ = row;
    grid_col0_ = col;
  } else if (col < grid_col0_ || row < last_row_ || (row == last_row_ && col <= last_col_)) {
    if (!take(text.size(), 1)) return;
    late_.insert_or_assign({row, col}, std::string(text));
    // Waiting until the map has doubled since the last pruning, plus 1,024, keeps the full scans
    // cheap per cell added.
    if (late_.size() > 2 * late_pruned_ + 1024) prune_late();
    return;
  }
  // Both gaps are bounded by the window the cell lies in; the blank cells
  // of a gap in the row are stored too.
  const bool new_row = std::uint64_t{grid_row0_} + grid_.size() <= row;
  // An existing row continues after its last stored cell. With grid_col0_ 2 and three cells in the
  // row (columns 2 to 4), a text at column 7 gives first_col 5 and costs three cells: blanks 5 and
  // 6, and itself.
  const std::uint64_t first_col = std::uint64_t{grid_col0_} + (new_row ? 0 : grid_.last_row_cells());
  if (!take(text.size(), col - first_col + 1)) return;
  while (std::uint64_t{grid_row0_} + grid_.size() <= row) grid_.add_row();
  for (std::uint64_t c = first_col; c < col; ++c) grid_.add_cell({});
  grid_.add_cell(text);
  last_row_ = row;
  last_col_ = col;
}

// The window moved since these cells came: those now outside it go, so the
// late cells never outnumber the cells a window holds by much.
void SheetBuilder::prune_late() {
  std::erase_if(late_, [this](const auto& cell) { return !keeps(cell.first.first, cell.first.second); });
  late_pruned_ = late_.size();
}

void SheetBuilder::put_text(std::uint32_t row, std::uint32_t col, std::string_view text) {
  widen(row, col);
  if (!keeps(row, col)) return;
  while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  store(row, col, cut_cell_text(text));
}

void SheetBuilder::put(std::uint32_t row, std::uint32_t col, const CellValue& value) {
  if (value.kind == CellValue::Kind::Empty) return;
  widen(row, col);
  if (!keeps(row, col)) return;
  store(row, col, cut_cell_text(cell_to_text(value)));
}

void SheetBuilder::put_rows(std::uint32_t row, std::uint32_t rows, const std::vector<RepeatedCell>& cells) {
  if (rows == 0) return;
  auto last = [](std::uint32_t first, std::uint32_t n) {
    // Needs n of at least 1, as 0 + 0 - 1 would wrap to the maximum; hence the early return for
    // zero rows and the count test in valued.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{first} + n - 1, UINT32_MAX));
  };
  auto valued = [](const RepeatedCell& c) { return c.value.kind != CellValue::Kind::Empty && c.count > 0; };
  // The range first, so the window is known before any copy is stored.
  for (const auto& c : cells) {
    if (!valued(c)) continue;
    widen(row, c.col);
    widen(last(row, rows), last(c.col, c.count));
  }
  std::vector<std::string> texts;  // each cell's text, converted once
  for (const auto& c : cells)
    texts.emplace_back(valued(c) && keeps(row, c.col) ? cut_cell_text(cell_to_text(c.value)) : std::string_view());
  const std::uint64_t row_end = std::min<std::uint64_t>(last(row, rows), std::uint64_t{min_row_} + kMaxRows - 1);
  const std::uint64_t col_limit = std::uint64_t{min_col_} + kMaxCols - 1;
  for (std::uint64_t r = row; r <= row_end && !spent(); ++r) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const auto& c = cells[i];
      if (!valued(c) || !keeps(row, c.col)) continue;
      // A run is cut at the window's edge: 1,000 copies from column 10, with min_col_ 10, store
      // columns 10 to 265.
      const std::uint64_t col_end = std::min<std::uint64_t>(last(c.col, c.count), col_limit);
      for (std::uint64_t col = c.col; col <= col_end; ++col)
        store(static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(col), texts[i]);
    }
  }
}

CellGrid SheetBuilder::merged() && {
  const std::uint64_t row_end = std::uint64_t{min_row_} + kMaxRows, col_end = std::uint64_t{min_col_} + kMaxCols;
  // Only a late cell moves the window's origin from the grid's first cell;
  // the grid holds the first cell stored, so it is never empty here.
  if (late_.empty()) return std::move(grid_);
  const std::uint64_t grid_end = std::uint64_t{grid_row0_} + grid_.size();
  const std::uint64_t late_end = std::uint64_t{late_.rbegin()->first.first} + 1;
  const std::uint64_t end = std::min(row_end, std::max(grid_end, late_end));
  CellGrid out;
  auto late = late_.begin();
  for (std::uint64_t r = min_row_; r < end; ++r) {
    out.add_row();
    const bool in_grid = r >= grid_row0_ && r < grid_end;
    const CellGrid::Row g = in_grid ? grid_[r - grid_row0_] : CellGrid::Row(grid_, 0, 0);
    std::size_t gi = 0;
    std::uint64_t next = min_col_;  // the column out's next cell stands in
    // Calls within a row must come with rising columns, since blanks fill the gap from next up to
    // c.
    auto emit = [&](std::uint64_t c, std::string_view text) {
      if (c >= col_end) return;
      for (; next < c; ++next) out.add_cell({});
      out.add_cell(text);
      ++next;
    };
    // The map sorts by row, then column, so one iterator serves the whole walk. With min_col_ 1,
    // grid cells in columns 3 to 5 and late ones in 1 and 4, the row becomes late 1, blank 2, grid
    // 3, late 4, grid 5.
    for (; late != late_.end() && late->first.first == r; ++late) {
      const std::uint64_t lc = late->first.second;
      for (; gi < g.stored() && grid_col0_ + gi < lc; ++gi) emit(grid_col0_ + gi, g[gi]);
      if (gi < g.stored() && grid_col0_ + gi == lc) ++gi;  // the late cell wins
      emit(lc, late->second);
    }
    for (; gi < g.stored(); ++gi) emit(grid_col0_ + gi, g[gi]);
  }
  return out;
}

SpreadsheetSheet SheetBuilder::finish(std::string name, bool with_merges) && {
  SpreadsheetSheet s;
  s.name = std::move(name);
  if (!any_) return s;
  const std::uint64_t height = std::uint64_t{max_row_} - min_row_ + 1;
  // merged() moves only the grid out, so the range, merges and counts read below are still intact.
  CellGrid grid = std::move(*this).merged();
  // Last filled row (1-based) and widest filled column.
  std::uint64_t last_row = 0, cols = 0;
  for (std::size_t r = 0; r < grid.size(); ++r) {
    const CellGrid::Row row = grid[r];
    for (std::size_t c = row.stored(); c-- > 0;) {
      if (is_blank(row[c])) continue;
      last_row = r + 1;
      cols = std::max<std::uint64_t>(cols, c + 1);
      break;
    }
  }
  grid.keep_rows(last_row);
  grid.set_cols(cols);
  s.rows = std::move(grid);
  s.total_cols = last_row == 0 ? 0 : cols;
  if (with_merges) {
    for (const auto& m : merges_) {
      // Skipping regions wholly above or left of the range also keeps the subtractions below from
      // wrapping. With min_row_ 2, rows 1 to 3 become 0 to 1.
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
  // Every cell delivered (the blank ones that fill the rows included) and
  // every merged region.
  const std::uint64_t delivered = last_row * s.total_cols + s.merges.size();
  // Only the shortfall is charged, as stored cells were paid for on arrival. Cells at (0,0) and
  // (9,9) cost 1 and 10; the 10 by 10 grid delivers 100, so 89 more are taken.
  if (delivered > cells_taken_) take(0, delivered - cells_taken_);
  s.header_row_idx = detect_header_row(s.rows);
  s.col_widths_px = compute_col_widths_px(s.rows, s.header_row_idx, s.total_cols);
  s.truncated = height > kMaxRows;
  // A cut sheet reports its full height, dropped rows included; otherwise blank rows at the end do
  // not count.
  s.total_rows = s.truncated ? height : last_row;
  return s;
}

}  // namespace native_doc
