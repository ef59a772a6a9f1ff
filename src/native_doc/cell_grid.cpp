/*
 * Keeps a table of text in flat arrays: all cell text run together, the end offset of each cell,
 * and the index of each row's first cell. The rows {ab, c} and {d} give the text "abcd", ends 2,
 * 3, 4 and row starts 0, 2. Cells can therefore be added only to the last row, and the arrays must
 * be cut back together.
 */
#include "native_doc/cell_grid.h"

#include <algorithm>

namespace native_doc {

std::string_view CellGrid::cell(std::size_t first, std::size_t stored, std::size_t col) const {
  // A column past the stored cells reads as empty, so short rows need no padding.
  if (col >= stored) return {};
  const std::size_t i = first + col;
  const std::uint64_t begin = i == 0 ? 0 : ends_[i - 1];
  return std::string_view(text_.data() + begin, ends_[i] - begin);
}

CellGrid::Row CellGrid::operator[](std::size_t row) const {
  const std::size_t first = row_first_[row];
  // The last row has no successor, so it runs to the last cell. The row index is not checked.
  const std::size_t next = row + 1 < size() ? row_first_[row + 1] : ends_.size();
  return Row(*this, first, next - first);
}

void CellGrid::add_row() { row_first_.push_back(ends_.size()); }

void CellGrid::add_cell(std::string_view text) {
  text_.append(text.data(), text.size());
  ends_.push_back(text_.size());
}

std::size_t CellGrid::last_row_cells() const { return row_first_.empty() ? 0 : ends_.size() - row_first_.back(); }

void CellGrid::add_row(const std::vector<std::string>& cells) {
  add_row();
  for (const auto& c : cells) add_cell(c);
}

void CellGrid::keep_rows(std::size_t n) {
  if (n >= size()) return;
  // Read before the shrinking, which drops this entry. In the example, keeping one row gives 2
  // cells and cuts the text to 3 bytes.
  const std::size_t cells = row_first_[n];
  row_first_.shrink(n);
  ends_.shrink(cells);
  text_.shrink(cells == 0 ? 0 : ends_[cells - 1]);
}

CellGrid CellGrid::of(const std::vector<std::vector<std::string>>& rows) {
  CellGrid g;
  for (const auto& row : rows) {
    g.add_row(row);
    // Tracks the widest row; add_row and add_cell leave this width alone.
    g.cols_ = std::max(g.cols_, row.size());
  }
  return g;
}

std::vector<std::vector<std::string>> CellGrid::to_vectors() const {
  std::vector<std::vector<std::string>> out;
  out.reserve(size());
  for (const Row row : *this) out.emplace_back(row.begin(), row.end());
  return out;
}

bool operator==(const CellGrid::Row& row, const std::vector<std::string>& cells) {
  if (row.size() != cells.size()) return false;
  for (std::size_t c = 0; c < cells.size(); ++c)
    if (row[c] != cells[c]) return false;
  return true;
}

bool operator==(const CellGrid& grid, const std::vector<std::vector<std::string>>& rows) {
  if (grid.size() != rows.size()) return false;
  for (std::size_t r = 0; r < rows.size(); ++r)
    if (!(grid[r] == rows[r])) return false;
  return true;
}

}  // namespace native_doc
