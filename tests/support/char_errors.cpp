/*
 * Reduces texts to comparable scalars and counts the edits between two such strings with a two-row
 * table, so memory grows with the length of `b` alone.
 */
#include "support/char_errors.h"

#include <algorithm>
#include <vector>

#include "util/text.h"

namespace testsupport {

std::u32string comparable_text(std::string_view text, bool ideographic) {
  std::u32string out;
  bool gap = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = util::next_scalar(text, pos);
    if (util::is_white_space(c) || c == 0x0C) {
      gap = true;
      continue;
    }
    // The space waits for a following scalar, so trailing white space adds nothing: " a  b " gives
    // "a b".
    if (gap && !ideographic && !out.empty()) out += U' ';
    gap = false;
    out += c;
  }
  return out;
}

std::size_t edit_distance(const std::u32string& a, const std::u32string& b) {
  std::vector<std::size_t> row(b.size() + 1), next(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    next[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j)
      next[j] = std::min({row[j] + 1, next[j - 1] + 1, row[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(row, next);
  }
  // Each swap leaves the newest row here.
  return row[b.size()];
}

}  // namespace testsupport
