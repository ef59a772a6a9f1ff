/*
 * Checks the SQLite wrapper against real databases: values bound and read back, error texts, and
 * transactions. Results carry either a value or SQLite's message, so the tests look at both sides.
 * Most work on a private in-memory database; the locking test needs a file, because two
 * connections have to share it.
 */
#include <gtest/gtest.h>

#include "db/sqlite.h"
#include "support/temp_dir.h"

namespace {

// NOMUTEX turns off SQLite's own locking of a connection, so one connection must not be used by
// two threads at once.
constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

db::Connection open_memory() {
  // A plain ":memory:" database belongs to its connection, so each call starts empty and the data
  // goes when the connection closes.
  auto c = db::Connection::open(":memory:", kFlags);
  EXPECT_TRUE(c) << c.error();
  return std::move(*c);
}

TEST(Sqlite, BindsAndReadsEveryTypeByIndexAndName) {
  auto conn = open_memory();
  ASSERT_TRUE(conn.exec("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n TEXT)"));
  std::optional<std::string> none;
  // The explicit length is needed because the first byte is NUL, where a C string would end. The
  // text below is 8 bytes for the same reason: 6 for the two characters, then NUL and 'x'.
  std::string blob("\0\x01\xFF", 3);
  // 1 << 40 does not fit in 32 bits, so a narrowing bind or read would change it.
  auto changed = conn.execute("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)", std::int64_t{1} << 40, 2.5,
                              std::string("案件\0x", 8), db::Blob{blob}, none);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(*changed, 1);

  auto st = conn.query("SELECT i, r, s, b, n FROM t");
  ASSERT_TRUE(st);
  // Compares the whole result with true, so both an error and a missing row stop the test here.
  ASSERT_EQ(st->step(), true);
  EXPECT_EQ(st->get<std::int64_t>("i"), std::int64_t{1} << 40);
  EXPECT_DOUBLE_EQ(st->get<double>(1), 2.5);
  EXPECT_EQ(st->get<std::string>("s"), std::string("案件\0x", 8));  // embedded NUL kept
  EXPECT_EQ(st->get<std::vector<std::uint8_t>>("b"), (std::vector<std::uint8_t>{0, 1, 255}));
  EXPECT_EQ(st->get<std::optional<std::string>>("n"), std::nullopt);
  EXPECT_EQ(st->get<std::string>("n"), "");  // NULL read plainly is empty
  EXPECT_EQ(st->get<std::optional<std::int64_t>>("i"), std::optional<std::int64_t>(std::int64_t{1} << 40));
  EXPECT_FALSE(st->column_index("missing"));
  EXPECT_THROW(st->get<std::string>("missing"), std::out_of_range);
  EXPECT_EQ(st->step(), false);
}

TEST(Sqlite, ErrorsCarrySqlitesOwnText) {
  auto conn = open_memory();
  EXPECT_EQ(conn.prepare("SELEC 1").error(), "near \"SELEC\": syntax error");
  EXPECT_EQ(conn.exec("CREATE TABLE t (x); CREATE TABLE t (x)").error(), "table t already exists");
  ASSERT_TRUE(conn.exec("CREATE TABLE u (x TEXT NOT NULL)"));
  // nullptr binds as NULL, which the column refuses when the statement runs.
  EXPECT_EQ(conn.execute("INSERT INTO u VALUES (?1)", nullptr).error(), "NOT NULL constraint failed: u.x");
  // A bind to a parameter that does not exist is reported, not dropped.
  auto st = conn.query("SELECT ?1", 1, 2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "column index out of range");
  // No row is a success holding an empty optional, kept apart from a failed query.
  auto v = conn.query_value<std::int64_t>("SELECT 7 WHERE 0");
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->has_value());
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  auto conn = open_memory();
  ASSERT_TRUE(conn.exec("CREATE TABLE t (x)"));
  {
    // The block is what ends the transaction: tx is destroyed at its close without a commit, so
    // the insert is undone and the count is 0.
    auto tx = db::Transaction::immediate(conn);
    ASSERT_TRUE(tx) << tx.error();
    ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (1)"));
  }
  EXPECT_EQ(conn.query_value<std::int64_t>("SELECT COUNT(*) FROM t").value(), 0);
  {
    auto tx = db::Transaction::immediate(conn);
    ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(conn.query_value<std::int64_t>("SELECT COUNT(*) FROM t").value(), 1);
}

TEST(Sqlite, ImmediateTransactionTakesTheWriteLockAtOnce) {
  testsupport::TempDir dir;
  const auto path = (dir / "v.db").string();
  auto a = db::Connection::open(path, kFlags);
  auto b = db::Connection::open(path, kFlags);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x)"));
  // Bounds the wait for the lock to about 50 ms, so the expected failure comes quickly.
  ASSERT_TRUE(b->set_busy_timeout(std::chrono::milliseconds(50)));
  // Must stay alive to the end of the test, as its destruction would release the write lock.
  auto held = db::Transaction::immediate(*a);
  ASSERT_TRUE(held);
  auto second = db::Transaction::immediate(*b);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "database is locked");
  // Readers still proceed beside the writer.
  EXPECT_EQ(b->query_value<std::int64_t>("SELECT COUNT(*) FROM t").value(), 0);
}

}  // namespace
