/*
 * Collects equality conditions for a WHERE clause and later binds their values. Both vectors grow
 * together through equals(), so the nth placeholder written by sql() receives the nth value in
 * bind().
 */
#include "db/review_filter.h"

namespace db {

bool review_filter_applies(const std::optional<std::string>& filter) {
  return filter && !filter->empty() && *filter != "all";
}

void Conditions::equals(std::string_view column, std::string value) {
  columns_.emplace_back(column);
  values_.push_back(std::move(value));
}

void Conditions::equals_if_given(std::string_view column, const std::optional<std::string>& filter) {
  if (filter && !filter->empty()) equals(column, *filter);
}

void Conditions::review_filter(std::string_view column, const std::optional<std::string>& filter) {
  if (review_filter_applies(filter)) equals(column, *filter);
}

std::string Conditions::sql() const {
  std::string out;
  for (const auto& c : columns_) {
    if (!out.empty()) out += " AND ";
    out += c + " = ?";
  }
  return out;
}

// Numbering starts at 1, so these placeholders must come first in the statement; further
// parameters follow from the returned count plus one.
int Conditions::bind(Statement& st) const {
  int i = 0;
  for (const auto& v : values_) st.bind(++i, v);
  return i;
}

}  // namespace db
