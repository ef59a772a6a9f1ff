/*
 * Wraps SQLite handles in owning objects and turns return codes into values carrying the error
 * text. A connection compiles SQL into a statement, which is bound, stepped and read column by
 * column, while a transaction brackets such work on a borrowed connection. Ownership moves by
 * leaving null behind, so a handle is released once and a transaction ended once. Error text lives
 * in the SQLite handle and later calls overwrite it, so it is copied as soon as a call fails.
 */
#include "db/sqlite.h"

#include <stdexcept>
#include <utility>

namespace db {

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(other.db_),
      bind_error_(std::move(other.bind_error_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far is finalized before its pointer is overwritten, or it would leak.
    // The self-assignment test above keeps this from destroying the very statement being moved.
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = other.db_;
    bind_error_ = std::move(other.bind_error_);
  }
  return *this;
}

// A moved-from statement holds null, which sqlite3_finalize accepts as a no-op.
Statement::~Statement() { sqlite3_finalize(stmt_); }

// Only the first failure is kept, since later ones would hide the cause. Nothing clears it
// afterwards, not even reset(), so every later step() reports it.
void Statement::note_bind(int rc) {
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = sqlite3_errmsg(db_);
}

void Statement::bind_null(int index) { note_bind(sqlite3_bind_null(stmt_, index)); }

void Statement::bind_int64(int index, std::int64_t v) { note_bind(sqlite3_bind_int64(stmt_, index, v)); }

void Statement::bind_double(int index, double v) { note_bind(sqlite3_bind_double(stmt_, index, v)); }

void Statement::bind_text(int index, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the viewed text may go away
  // before the statement is stepped.
  note_bind(sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void Statement::bind_blob(int index, std::string_view v) {
  // A zero-length blob still binds a BLOB, not NULL.
  note_bind(v.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                      : sqlite3_bind_blob64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT));
}

Result<bool> Statement::step() {
  // Without this stop the query would run with the failed parameter still at its earlier value, or
  // NULL, and give a wrong answer instead of an error.
  if (bind_error_) return std::unexpected(*bind_error_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(std::string(sqlite3_errmsg(db_)));
}

Status Statement::run() {
  while (true) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

// The return code is ignored because sqlite3_reset only repeats the failure of the last step,
// which step() has already reported.
void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::optional<int> Statement::column_index(std::string_view name) const {
  int n = column_count();
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(stmt_, i);
    // When two columns share a name, the leftmost one wins.
    if (c != nullptr && name == c) return i;
  }
  return std::nullopt;
}

std::string Statement::column_name(int col) const {
  const char* c = sqlite3_column_name(stmt_, col);
  return c != nullptr ? std::string(c) : std::string();
}

int Statement::require_column(std::string_view name) const {
  auto i = column_index(name);
  if (!i) throw std::out_of_range("no result column named " + std::string(name));
  return *i;
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

int Statement::column_type(int col) const { return sqlite3_column_type(stmt_, col); }

std::int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::column_text(int col) const {
  // The text is fetched before its length because this call may convert the value: an integer 42
  // becomes "42", and the byte count is then 2. Using that count keeps embedded NUL bytes.
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), n);
}

std::vector<std::uint8_t> Statement::column_blob(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both read as an
  // empty vector.
  return p == nullptr ? std::vector<std::uint8_t>() : std::vector<std::uint8_t>(p, p + n);
}

// ---- Connection ----

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // sqlite3_close_v2 puts off the real close while statements are still unfinalized, so a
    // Statement may be destroyed after its Connection.
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() { sqlite3_close_v2(db_); }

Result<Connection> Connection::open(std::string_view path, int flags) {
  // c_str() below would end at the NUL, so a path "a\0b" would silently open "a".
  if (path.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("path contains an interior nul byte"));
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(std::string(path).c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle. Its message is copied before the close that
    // frees it; with no handle, the text comes from the code alone.
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return std::unexpected(msg);
  }
  // Extended codes give the precise cause (SQLITE_BUSY_SNAPSHOT and the like).
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Status Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  if (sqlite3_busy_timeout(db_, static_cast<int>(timeout.count())) != SQLITE_OK)
    return std::unexpected(error_message());
  return {};
}

Status Connection::exec(std::string_view sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return {};
  // The message is copied first because `err` is memory from SQLite that must be released with
  // sqlite3_free, which accepts null.
  std::string msg = err != nullptr ? err : sqlite3_errmsg(db_);
  sqlite3_free(err);
  return std::unexpected(msg);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed since a string_view need not end in NUL. The tail pointer is null, so SQL
  // after the first statement is ignored.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_message());
  }
  // Blank or comment-only SQL compiles without error but yields no statement.
  if (stmt == nullptr) return std::unexpected(std::string("empty SQL statement"));
  return Statement(stmt, db_);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::string Connection::error_message() const { return sqlite3_errmsg(db_); }

// ---- Transaction ----

Result<Transaction> Transaction::immediate(Connection& conn) {
  // The object is made only after BEGIN succeeds, so a failed start leaves nothing to roll back.
  // It keeps the address of `conn`, which must stay in place until the transaction ends.
  if (auto r = conn.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  return Transaction(&conn);
}

Result<Transaction> Transaction::deferred(Connection& conn) {
  if (auto r = conn.exec("BEGIN"); !r) return std::unexpected(r.error());
  return Transaction(&conn);
}

// The source is left without a connection, so its destructor does not roll back the transaction
// just handed over.
Transaction::Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

Transaction::~Transaction() {
  if (conn_ != nullptr) (void)rollback();
}

Status Transaction::commit() {
  // A second commit is an error, whereas a second rollback() quietly succeeds.
  if (conn_ == nullptr) return std::unexpected(std::string("transaction already ended"));
  auto r = conn_->exec("COMMIT");
  // A failed COMMIT (for example SQLITE_BUSY) leaves the transaction open:
  // keep ownership so the destructor rolls it back.
  if (r) conn_ = nullptr;
  return r;
}

Status Transaction::rollback() {
  if (conn_ == nullptr) return {};
  // Ownership is given up before ROLLBACK runs, so if it fails the destructor does not try again.
  Connection* c = std::exchange(conn_, nullptr);
  // SQLite may already have rolled back on its own (after some errors).
  if (sqlite3_get_autocommit(c->handle()) != 0) return {};
  return c->exec("ROLLBACK");
}

}  // namespace db
