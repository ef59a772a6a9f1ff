// Typed reads of one result column by name, strict about SQLite's storage
// class: a text column must hold TEXT, an integer column INTEGER. Records
// that leave the vault use these so that a NULL in a required column or a
// value of the wrong type fails the read instead of turning into "" or 0.
//
// The error is the library's own kind of text, for example
// "Invalid column type Null at index: 0, name: id".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

namespace db::row {

// TEXT only.
Result<std::string> text(const Statement& st, std::string_view name);
// NULL gives nothing; TEXT its value; anything else fails.
Result<std::optional<std::string>> opt_text(const Statement& st, std::string_view name);
// INTEGER only.
Result<std::int64_t> integer(const Statement& st, std::string_view name);
// NULL gives nothing; INTEGER its value; anything else fails.
Result<std::optional<std::int64_t>> opt_integer(const Statement& st, std::string_view name);

// NULL gives nothing; REAL or INTEGER its value as a double; anything else fails.
Result<std::optional<double>> opt_real(const Statement& st, std::string_view name);

// The same reads by column position (the first column is 0), for records
// whose queries fix the column order.
Result<std::string> text(const Statement& st, int col);
Result<std::optional<std::string>> opt_text(const Statement& st, int col);
Result<std::optional<std::int64_t>> opt_integer(const Statement& st, int col);

// Lenient forms that never fail: a value of another type reads as absent.
std::optional<std::string> text_or_absent(const Statement& st, std::string_view name);
// True exactly when the column holds the integer 1.
bool is_integer_one(const Statement& st, std::string_view name);

// Moves a read value into `out` and returns true; on failure keeps the first
// error in `err` and returns false, so that a record's reads chain with &&.
template <class T>
bool take(Result<T> r, T& out, std::string& err) {
  if (!r) {
    if (err.empty()) err = r.error();
    return false;
  }
  out = std::move(*r);
  return true;
}

// A text holding a JSON array of strings, or the empty list for anything else.
std::vector<std::string> json_string_list(const std::optional<std::string>& text);

}  // namespace db::row
