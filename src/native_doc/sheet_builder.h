// Collects the cells of one workbook sheet, in any order, and turns them into
// a SpreadsheetSheet. Memory stays bounded by what a sheet can deliver: cells
// more than 50,000 rows below or 256 columns right of the first cell with a
// value only widen the counted range and are not kept. Cells in reading
// order (rows down, cells left to right) cost no allocation of their own.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "native_doc/cell_grid.h"
#include "native_doc/cell_value.h"
#include "native_doc/sheet.h"

namespace native_doc {

class SheetBuilder {
 public:
  // Records a cell at 0-based sheet coordinates; an empty value is ignored.
  void put(std::uint32_t row, std::uint32_t col, const CellValue& value);
  // Records a text cell without copying it into a CellValue first.
  void put_text(std::uint32_t row, std::uint32_t col, std::string_view text);
  // Records one value in a block of `rows` x `cols` cells (the repeated rows
  // and columns of an OpenDocument sheet) without storing the copies that
  // cannot be shown.
  void put_block(std::uint32_t row, std::uint32_t rows, std::uint32_t col, std::uint32_t cols,
                 const CellValue& value);
  // A merged region in sheet coordinates, as the workbook lists it.
  void add_merge(const SpreadsheetMerge& m) { merges_.push_back(m); }
  void clear_merges() { merges_.clear(); }

  bool empty() const { return !any_; }
  // Rows below this one can no longer be stored (readers may stop early
  // only when they can still count the rest).
  std::uint64_t first_row() const { return min_row_; }

  // The sheet: the used range cut to 50,000 rows of 256 cells, trailing
  // blank rows and columns dropped, merges moved to the range's origin and
  // clamped, header row and widths computed.
  SpreadsheetSheet finish(std::string name, bool with_merges) &&;

 private:
  void widen(std::uint32_t row, std::uint32_t col);
  bool keeps(std::uint32_t row, std::uint32_t col) const;
  // Records a kept cell: in the grid when it comes after every cell there,
  // else among the late cells.
  void store(std::uint32_t row, std::uint32_t col, std::string_view text);
  void prune_late();
  // The grid of the final window, the late cells merged in.
  CellGrid merged() &&;

  bool any_ = false;
  std::uint32_t min_row_ = 0, max_row_ = 0, min_col_ = 0, max_col_ = 0;
  // Cells that came in reading order (the usual case), without a copy
  // each: row `grid_row0_` is the grid's first row, column `grid_col0_`
  // each row's first cell; (last_row_, last_col_) is the last cell added.
  CellGrid grid_;
  std::uint32_t grid_row0_ = 0, grid_col0_ = 0, last_row_ = 0, last_col_ = 0;
  // Cells that came out of that order, or again; they win over the grid's.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> late_;
  std::size_t late_pruned_ = 0;  // late cells left by the last pruning
  std::vector<SpreadsheetMerge> merges_;
};

}  // namespace native_doc
