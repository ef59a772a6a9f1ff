/*
 * Reads result columns only after checking the storage class SQLite reports for the current row,
 * and turns a mismatch into an error text instead of a converted value. Reads by name first
 * resolve the column index, and the text, optional text and optional integer reads then pass to
 * their positional forms. The lenient reads are built on the strict ones and discard the error.
 * The statement must already stand on a row.
 */
#include "db/row.h"

#include "util/json.h"

namespace db::row {

namespace {

// SQLITE_NULL has no case of its own and is named by the default.
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

std::string type_error(int col, std::string_view name, int type) {
  return "Invalid column type " + std::string(type_name(type)) + " at index: " + std::to_string(col) +
         ", name: " + std::string(name);
}

// The column index; a missing column is a fault of the query, reported as a
// value all the same so that no exception leaves the module.
Result<int> index_of(const Statement& st, std::string_view name) {
  auto i = st.column_index(name);
  if (!i) return std::unexpected("Invalid column name: " + std::string(name));
  return *i;
}

}  // namespace

Result<std::string> text(const Statement& st, int col) {
  const int type = st.column_type(col);
  // The type is tested before the value is fetched, because SQLite converts on request: an integer
  // 5 would otherwise come back as the text "5" and a NULL would pass unnoticed.
  if (type != SQLITE_TEXT) return std::unexpected(type_error(col, st.column_name(col), type));
  return st.get<std::string>(col);
}

Result<std::optional<std::string>> opt_text(const Statement& st, int col) {
  const int type = st.column_type(col);
  if (type == SQLITE_NULL) return std::optional<std::string>();
  if (type != SQLITE_TEXT) return std::unexpected(type_error(col, st.column_name(col), type));
  return std::optional<std::string>(st.get<std::string>(col));
}

Result<std::optional<std::int64_t>> opt_integer(const Statement& st, int col) {
  const int type = st.column_type(col);
  if (type == SQLITE_NULL) return std::optional<std::int64_t>();
  if (type != SQLITE_INTEGER) return std::unexpected(type_error(col, st.column_name(col), type));
  return std::optional<std::int64_t>(st.get<std::int64_t>(col));
}

Result<std::string> text(const Statement& st, std::string_view name) {
  auto i = index_of(st, name);
  if (!i) return std::unexpected(i.error());
  return text(st, *i);
}

Result<std::optional<std::string>> opt_text(const Statement& st, std::string_view name) {
  auto i = index_of(st, name);
  if (!i) return std::unexpected(i.error());
  return opt_text(st, *i);
}

Result<std::int64_t> integer(const Statement& st, std::string_view name) {
  auto i = index_of(st, name);
  if (!i) return std::unexpected(i.error());
  const int type = st.column_type(*i);
  if (type != SQLITE_INTEGER) return std::unexpected(type_error(*i, name, type));
  return st.get<std::int64_t>(*i);
}

Result<std::optional<std::int64_t>> opt_integer(const Statement& st, std::string_view name) {
  auto i = index_of(st, name);
  if (!i) return std::unexpected(i.error());
  return opt_integer(st, *i);
}

Result<std::optional<double>> opt_real(const Statement& st, std::string_view name) {
  auto i = index_of(st, name);
  if (!i) return std::unexpected(i.error());
  const int type = st.column_type(*i);
  if (type == SQLITE_NULL) return std::optional<double>();
  // INTEGER is accepted because SQLite may hold a whole number such as 3 as an integer, depending
  // on the column's affinity; the read then gives 3.0.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return std::unexpected(type_error(*i, name, type));
  return std::optional<double>(st.get<double>(*i));
}

// A column missing from the result reads as absent too, just like NULL or a wrong type.
std::optional<std::string> text_or_absent(const Statement& st, std::string_view name) {
  auto v = opt_text(st, name);
  return v ? *v : std::nullopt;
}

// The strict read makes a REAL 1.0 or a TEXT '1' count as false, as do NULL and a missing column.
bool is_integer_one(const Statement& st, std::string_view name) {
  auto v = integer(st, name);
  return v && *v == 1;
}

std::vector<std::string> json_string_list(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  auto doc = util::parse_json_lenient(*text);
  if (doc.is_discarded() || !doc.is_array()) return out;
  for (const auto& v : doc) {
    // One element of another type voids the whole list: ["a", 1] gives an empty list, not one
    // holding "a".
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace db::row
