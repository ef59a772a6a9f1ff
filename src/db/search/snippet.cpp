/*
 * Cuts an excerpt measured in characters out of a string held in bytes. collapse_white_space
 * records where each character starts, anchor_chars counts the characters before the earliest
 * match, and make_snippet turns the window back into byte offsets through those starts, so that a
 * cut does not split a character.
 */
#include "db/search/snippet.h"

#include <algorithm>

#include "util/case_fold.h"
#include "util/text.h"

namespace db {

namespace {

constexpr std::string_view kEllipsis = "…";

// The text with white space runs collapsed, and the byte offset of each of
// its characters (plus the end).
std::string collapse_white_space(std::string_view text, std::vector<std::size_t>& starts) {
  std::string out;
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t c = util::next_scalar(text, pos);
    if (util::is_white_space(c)) {
      // Leading white space sets nothing, and a trailing run is not written because a space waits
      // for the next character. For "  a  é " the result is "a é" with starts 0, 1, 2 and 4.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      starts.push_back(out.size());
      out += ' ';
      pending_space = false;
    }
    starts.push_back(out.size());
    out.append(text.substr(at, pos - at));
  }
  starts.push_back(out.size());
  return out;
}

// Characters of the lower-cased text before the earliest match of a term; 0
// when none matches.
std::size_t anchor_chars(const std::string& collapsed, const std::vector<std::string>& terms) {
  const std::string lower = util::unicode_lower(collapsed);
  std::size_t best = std::string::npos;
  for (const auto& t : terms) {
    const std::size_t at = lower.find(util::unicode_lower(t));
    if (at < best) best = at;
  }
  return best == std::string::npos ? 0 : util::scalar_count(std::string_view(lower).substr(0, best));
}

}  // namespace

std::string make_snippet(std::string_view text, const std::vector<std::string>& terms, std::size_t max_chars) {
  std::vector<std::size_t> starts;
  const std::string collapsed = collapse_white_space(text, starts);
  const std::size_t total = starts.size() - 1;
  if (total <= max_chars) return collapsed;
  const std::size_t anchor = anchor_chars(collapsed, terms);
  const std::size_t lead = max_chars / 3;
  // Since total exceeds max_chars here, total - 1 cannot wrap. With max_chars 180, an anchor at
  // 300 and 400 characters in all, the window runs from 240 to 400: it is not moved back to fill
  // the width.
  const std::size_t start = std::min(anchor > lead ? anchor - lead : 0, total - 1);
  const std::size_t end = std::min(start + max_chars, total);
  std::string out;
  if (start > 0) out += kEllipsis;
  out.append(collapsed, starts[start], starts[end] - starts[start]);
  if (start + max_chars < total) out += kEllipsis;
  return out;
}

}  // namespace db
