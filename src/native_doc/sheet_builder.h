// Collects the cells of one workbook sheet, in any order, and turns them into
// a SpreadsheetSheet. Memory stays bounded by what a sheet can deliver: cells
// more than 50,000 rows below or 256 columns right of the first cell with a
// value only widen the counted range and are not kept, each text is cut to
// the cell limit, and what all sheets of the workbook keep is counted
// against one budget. Cells in reading order (rows down, cells left to
// right) cost no allocation of their own.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native_doc/cell_grid.h"
#include "native_doc/cell_value.h"
#include "native_doc/sheet.h"

namespace native_doc {

// What the sheets of one workbook may hold together, counted as they are
// built: the bytes of their cells' texts, and their cells (stored ones
// while reading, then every cell delivered, blanks included) with their
// merged regions. Real workbooks within the file size bound stay far below.
inline constexpr std::uint64_t kMaxWorkbookTextBytes = 1ull << 30;
inline constexpr std::uint64_t kMaxWorkbookCells = 32'000'000;
// Merged regions a sheet may list; past it the sheet has none, as when its
// list cannot be read.
inline constexpr std::size_t kMaxSheetMerges = 1'000'000;

// A bound that grows with the size of the file decoded, as an archive
// reader bounds a zip bomb by its ratio: `per_byte` for each byte of the
// file, and never less than `floor`.
struct RatioBound {
  std::uint64_t per_byte = 0;
  std::uint64_t floor = 0;
  std::uint64_t for_file(std::uint64_t file_bytes) const;
};
// Real workbooks hold a few times their size in text: a long remark filled
// down a column reaches tens of times; a sheet's blank cells between its
// values (delivered too) a few cells per byte. The floors keep small real
// files, which never come near them, clear of the ratio.
inline constexpr RatioBound kTextRatio{100, 32ull << 20};
inline constexpr RatioBound kCellRatio{16, 2'000'000};

class SheetSetBudget {
 public:
  // The absolute bounds alone.
  explicit SheetSetBudget(std::uint64_t text_bytes = kMaxWorkbookTextBytes, std::uint64_t cells = kMaxWorkbookCells,
                          std::size_t sheet_merges = kMaxSheetMerges)
      : text_limit_(text_bytes), cell_limit_(cells), sheet_merges_(sheet_merges) {}
  // The sheets of a file of `file_bytes`: each absolute bound, lowered to
  // its ratio bound for that size where that is smaller.
  SheetSetBudget(std::uint64_t file_bytes, std::uint64_t text_bytes, std::uint64_t cells, RatioBound text_ratio,
                 RatioBound cell_ratio, std::size_t sheet_merges = kMaxSheetMerges);
  // Takes a share; false, now and from then on, once a total passes its
  // bound.
  bool take(std::uint64_t text_bytes, std::uint64_t cells);
  void give_back(std::uint64_t text_bytes, std::uint64_t cells);
  // Takes a share of text for a table that cells refer to (shared
  // strings), counted on its own against the same bound, since the cells
  // that show it count it again; false once it passes the bound.
  bool take_table_text(std::uint64_t text_bytes);
  bool spent() const { return !reason_.empty(); }
  // The bound that was passed, for "无法打开电子表格: {}".
  const std::string& reason() const { return reason_; }
  // Merged regions one sheet may list.
  std::size_t sheet_merges() const { return sheet_merges_; }

 private:
  std::uint64_t text_limit_, cell_limit_;
  std::size_t sheet_merges_;
  // The ratio bounds in force (per_byte 0: the absolute bound is), named
  // in the reason.
  RatioBound text_ratio_{}, cell_ratio_{};
  std::uint64_t text_ = 0, cells_ = 0, table_text_ = 0;
  std::string reason_;

  void text_passed();
};

class SheetBuilder {
 public:
  explicit SheetBuilder(SheetSetBudget& budget) : budget_(&budget) {}
  // Records a cell at 0-based sheet coordinates; an empty value is ignored.
  void put(std::uint32_t row, std::uint32_t col, const CellValue& value);
  // Records a text cell without copying it into a CellValue first.
  void put_text(std::uint32_t row, std::uint32_t col, std::string_view text);
  // One cell of a row repeated over `count` columns from `col`.
  struct RepeatedCell {
    std::uint32_t col, count;
    CellValue value;
  };
  // Records a row of such cells (left to right) repeated over `rows` rows,
  // as OpenDocument repeats rows and columns, row after row and without
  // storing the copies that cannot be shown.
  void put_rows(std::uint32_t row, std::uint32_t rows, const std::vector<RepeatedCell>& cells);
  // A merged region in sheet coordinates, as the workbook lists it.
  void add_merge(const SpreadsheetMerge& m);
  void clear_merges() { merges_.clear(); }
  // Forgets every cell and merge, giving their share of the budget back.
  void clear();

  bool empty() const { return !any_; }
  // The workbook's budget is spent: nothing more is stored.
  bool spent() const { return budget_->spent(); }
  // Rows below this one can no longer be stored (readers may stop early
  // only when they can still count the rest).
  std::uint64_t first_row() const { return min_row_; }

  // The sheet: the used range cut to 50,000 rows of 256 cells, trailing
  // blank rows and columns dropped, merges moved to the range's origin and
  // clamped, header row and widths computed. Its cells and merges are
  // taken from the budget (check spent() after).
  SpreadsheetSheet finish(std::string name, bool with_merges) &&;

 private:
  void widen(std::uint32_t row, std::uint32_t col);
  bool keeps(std::uint32_t row, std::uint32_t col) const;
  // Records a kept cell (its text already cut) when the budget allows: in
  // the grid when it comes after every cell there, else among the late cells.
  void store(std::uint32_t row, std::uint32_t col, std::string_view text);
  bool take(std::uint64_t text_bytes, std::uint64_t cells);
  void prune_late();
  // The grid of the final window, the late cells merged in.
  CellGrid merged() &&;

  SheetSetBudget* budget_;
  std::uint64_t text_taken_ = 0, cells_taken_ = 0;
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
  bool merges_overflow_ = false;
};

}  // namespace native_doc
