// The cell texts of a sheet, row after row: every text in one buffer and
// where each one ends, so a sheet of a million cells is three blocks of
// memory instead of a million strings. A row stores its cells up to the
// last one added; the cells after it read as empty. Every row shows
// `cols()` cells.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "util/paged_buffer.h"

namespace native_doc {

class CellGrid {
 public:
  // One row, as a view into the grid (valid while the grid is unchanged).
  class Row {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = std::string_view;
      using difference_type = std::ptrdiff_t;
      using pointer = void;
      using reference = std::string_view;
      iterator() = default;
      iterator(const CellGrid* grid, std::size_t first, std::size_t stored, std::size_t col)
          : grid_(grid), first_(first), stored_(stored), col_(col) {}
      std::string_view operator*() const { return grid_->cell(first_, stored_, col_); }
      iterator& operator++() { ++col_; return *this; }
      iterator operator++(int) { auto old = *this; ++col_; return old; }
      bool operator==(const iterator& o) const { return col_ == o.col_; }

     private:
      const CellGrid* grid_ = nullptr;
      std::size_t first_ = 0, stored_ = 0, col_ = 0;
    };
    using const_iterator = iterator;
    using value_type = std::string_view;

    Row(const CellGrid& grid, std::size_t first, std::size_t stored)
        : grid_(&grid), first_(first), stored_(stored) {}
    std::size_t size() const { return grid_->cols_; }
    bool empty() const { return size() == 0; }
    // Cells stored (the others read as empty).
    std::size_t stored() const { return stored_; }
    std::string_view operator[](std::size_t col) const { return grid_->cell(first_, stored_, col); }
    iterator begin() const { return {grid_, first_, stored_, 0}; }
    iterator end() const { return {grid_, first_, stored_, size()}; }

   private:
    const CellGrid* grid_;
    std::size_t first_;   // index of its first cell in the grid's ends
    std::size_t stored_;  // cells stored
  };

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Row;
    iterator() = default;
    iterator(const CellGrid* grid, std::size_t row) : grid_(grid), row_(row) {}
    Row operator*() const { return (*grid_)[row_]; }
    iterator& operator++() { ++row_; return *this; }
    iterator operator++(int) { auto old = *this; ++row_; return old; }
    bool operator==(const iterator& o) const { return row_ == o.row_; }

   private:
    const CellGrid* grid_ = nullptr;
    std::size_t row_ = 0;
  };
  using const_iterator = iterator;
  using value_type = Row;

  std::size_t size() const { return row_first_.size(); }
  bool empty() const { return row_first_.empty(); }
  std::size_t cols() const { return cols_; }
  Row operator[](std::size_t row) const;
  Row back() const { return (*this)[size() - 1]; }
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

  // A grid of these rows, as wide as the widest.
  static CellGrid of(const std::vector<std::vector<std::string>>& rows);

  // Building, row after row and left to right.
  void add_row();
  // The next cell of the last row.
  void add_cell(std::string_view text);
  // Cells stored in the last row.
  std::size_t last_row_cells() const;
  void add_row(const std::vector<std::string>& cells);
  // Keeps the first `n` rows.
  void keep_rows(std::size_t n);
  void set_cols(std::size_t n) { cols_ = n; }

  // Every cell, rows of `cols()` strings (small sheets and tests).
  std::vector<std::vector<std::string>> to_vectors() const;

 private:
  // Text of the cell `col` of a row whose cells start at `first`.
  std::string_view cell(std::size_t first, std::size_t stored, std::size_t col) const;

  util::PagedBuffer text_;
  util::PagedArray<std::uint64_t> ends_;       // where each stored cell's text ends
  util::PagedArray<std::uint64_t> row_first_;  // each stored row's first cell
  std::size_t cols_ = 0;
};

bool operator==(const CellGrid::Row& row, const std::vector<std::string>& cells);
bool operator==(const CellGrid& grid, const std::vector<std::vector<std::string>>& rows);

}  // namespace native_doc
