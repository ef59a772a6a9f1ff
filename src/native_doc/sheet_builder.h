// Collects the cells of one workbook sheet, in any order, and turns them into
// a SpreadsheetSheet. Memory stays bounded by what a sheet can deliver: cells
// more than 50,000 rows below or 256 columns right of the first cell with a
// value only widen the counted range and are not kept.
#pragma once

#include <cstdint>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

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
  std::string& slot(std::uint32_t row, std::uint32_t col);
  void shift(std::uint32_t old_min_row, std::uint32_t old_min_col);

  bool any_ = false;
  std::uint32_t min_row_ = 0, max_row_ = 0, min_col_ = 0, max_col_ = 0;
  // The kept cells, already in the delivered layout: grid_[row - min_row_]
  // [col - min_col_]. Writing in place keeps memory to the result itself.
  std::vector<std::vector<std::string>> grid_;
  std::vector<SpreadsheetMerge> merges_;
};

}  // namespace native_doc
