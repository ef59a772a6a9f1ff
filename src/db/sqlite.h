// A thin RAII layer over the SQLite C API.
//
// Every error is a value: `Result<T>` holds the result or SQLite's own error
// text (sqlite3_errmsg), which callers pass on or put behind a message of
// their own. Nothing here throws, except `get(name)` for a column name that
// the statement does not have (a fault of the calling code, not of the data).
//
//   auto st = conn.query("SELECT id, name FROM cases WHERE id = ?1", case_id);
//   if (!st) return std::unexpected(st.error());
//   while (true) {
//     auto row = st->step();
//     if (!row) return std::unexpected(row.error());
//     if (!*row) break;
//     std::string name = st->get<std::string>("name");
//     std::optional<std::string> dir = st->get<std::optional<std::string>>(2);
//   }
//
// A connection and its statements belong to one thread at a time.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace db {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

// Bound as a BLOB (a std::string_view is bound as TEXT).
struct Blob {
  std::string_view bytes;
};

namespace detail {
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type { using elem = T; };
}  // namespace detail

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds parameter `index` (the first is 1). Integers, bool, double, text
  // (anything that converts to std::string_view; copied), Blob, nullptr and
  // std::optional of these (nullopt binds NULL). A failed bind is remembered
  // and reported by the next step() or run().
  template <class T>
  Statement& bind(int index, const T& value);
  // Binds the arguments to parameters 1, 2, ... in order.
  template <class... A>
  Statement& bind_all(const A&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // Advances to the next row: true when a row is ready, false when done.
  // On failure the error text of SQLite (or of an earlier failed bind).
  Result<bool> step();
  // Steps until done, ignoring rows.
  Status run();
  // Makes the statement ready to run again; bindings are kept.
  void reset();

  int column_count() const;
  // The index of the result column named `name` (exact), if any.
  std::optional<int> column_index(std::string_view name) const;
  // The name of result column `col` ("" when SQLite gives none).
  std::string column_name(int col) const;
  bool is_null(int col) const;
  // SQLite's storage class of a column of the current row (SQLITE_INTEGER,
  // SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL).
  int column_type(int col) const;

  // The value of a column of the current row, converted as SQLite converts
  // (NULL reads as 0 or empty text). std::optional<T> reads NULL as nullopt.
  // Supported T: integers, bool, double, std::string, std::vector<uint8_t>.
  template <class T>
  T get(int col) const;
  // By column name; throws std::out_of_range when there is no such column.
  template <class T>
  T get(std::string_view name) const {
    return get<T>(require_column(name));
  }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}

  void bind_null(int index);
  void bind_int64(int index, std::int64_t v);
  void bind_double(int index, double v);
  void bind_text(int index, std::string_view v);
  void bind_blob(int index, std::string_view v);
  void note_bind(int rc);
  int require_column(std::string_view name) const;
  std::int64_t column_int64(int col) const;
  double column_double(int col) const;
  std::string column_text(int col) const;
  std::vector<std::uint8_t> column_blob(int col) const;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  std::optional<std::string> bind_error_;
};

class Connection {
 public:
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens `path` with sqlite3_open_v2 flags. Failure: SQLite's error text
  // (a path holding a NUL byte is refused before SQLite sees it).
  static Result<Connection> open(std::string_view path, int flags);

  Status set_busy_timeout(std::chrono::milliseconds timeout);
  // Runs a batch of statements separated by ";" (schema scripts, pragmas).
  Status exec(std::string_view sql);
  // Compiles one statement.
  Result<Statement> prepare(std::string_view sql);
  // Compiles one statement and binds `args` to ?1, ?2, ...
  template <class... A>
  Result<Statement> query(std::string_view sql, const A&... args);
  // Runs one statement to its end; the number of rows it changed.
  template <class... A>
  Result<int> execute(std::string_view sql, const A&... args);
  // The first column of the first row, or nullopt when there is no row.
  template <class T, class... A>
  Result<std::optional<T>> query_value(std::string_view sql, const A&... args);

  std::int64_t last_insert_rowid() const;
  std::string error_message() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// A transaction that rolls back unless committed. Write transactions begin
// with BEGIN IMMEDIATE so that the write lock is taken (or waited for under
// the busy time-out) at the start; a deferred read-then-write could fail with
// SQLITE_BUSY whatever the time-out.
class Transaction {
 public:
  static Result<Transaction> immediate(Connection& conn);
  // BEGIN (deferred): for a consistent read of several statements.
  static Result<Transaction> deferred(Connection& conn);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Status commit();
  Status rollback();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

// ---- templates ----

template <class T>
Statement& Statement::bind(int index, const T& value) {
  if constexpr (detail::is_optional<T>::value) {
    if (value) bind(index, *value);
    else bind_null(index);
  } else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
    bind_null(index);
  } else if constexpr (std::is_same_v<T, bool>) {
    bind_int64(index, value ? 1 : 0);
  } else if constexpr (std::is_integral_v<T>) {
    bind_int64(index, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    bind_double(index, static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, Blob>) {
    bind_blob(index, value.bytes);
  } else {
    static_assert(std::is_convertible_v<const T&, std::string_view>, "unsupported bind type");
    bind_text(index, std::string_view(value));
  }
  return *this;
}

template <class T>
T Statement::get(int col) const {
  if constexpr (detail::is_optional<T>::value) {
    if (is_null(col)) return std::nullopt;
    return get<typename detail::is_optional<T>::elem>(col);
  } else if constexpr (std::is_same_v<T, bool>) {
    return column_int64(col) != 0;
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(column_int64(col));
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(column_double(col));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return column_text(col);
  } else {
    static_assert(std::is_same_v<T, std::vector<std::uint8_t>>, "unsupported column type");
    return column_blob(col);
  }
}

template <class... A>
Result<Statement> Connection::query(std::string_view sql, const A&... args) {
  auto st = prepare(sql);
  if (!st) return st;
  st->bind_all(args...);
  if (st->bind_error_) return std::unexpected(*st->bind_error_);
  return st;
}

template <class... A>
Result<int> Connection::execute(std::string_view sql, const A&... args) {
  auto st = query(sql, args...);
  if (!st) return std::unexpected(st.error());
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  return sqlite3_changes(db_);
}

template <class T, class... A>
Result<std::optional<T>> Connection::query_value(std::string_view sql, const A&... args) {
  auto st = query(sql, args...);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<T>();
  return std::optional<T>(st->template get<T>(0));
}

}  // namespace db
