// The conditions of the review listings (pending verifications, anomalies):
// each one "<column> = ?" with its value bound as text in the order added,
// so that no filter value is ever written into the query text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

namespace db {

// A status, category, type or severity filter filters unless it is absent,
// empty or exactly "all"; the comparison is exact (no trimming, no folding).
bool review_filter_applies(const std::optional<std::string>& filter);

class Conditions {
 public:
  // Always adds "<column> = ?".
  void equals(std::string_view column, std::string value);
  // Adds it unless the filter is absent or empty ("all" filters literally).
  void equals_if_given(std::string_view column, const std::optional<std::string>& filter);
  // Adds it when review_filter_applies(filter).
  void review_filter(std::string_view column, const std::optional<std::string>& filter);

  // The conditions joined with " AND " (empty when there is none).
  std::string sql() const;
  // Binds the values to ?1, ?2, ...; the number bound.
  int bind(Statement& st) const;

 private:
  std::vector<std::string> columns_;
  std::vector<std::string> values_;
};

}  // namespace db
