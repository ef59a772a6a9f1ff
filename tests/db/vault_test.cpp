/*
 * Exercises opening a vault, building its schema and remembering which vaults were already
 * assured, each on a temporary data root. Schema tests seed rows and look at what triggers and
 * foreign keys do with them. The tests of the remembered set overwrite the database with bytes
 * SQLite rejects: a call that then succeeds cannot have opened it, and one that fails must have
 * tried. That set is shared by the whole process and holds canonical paths.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "db/vault.h"
#include "vault_fixture.h"

namespace {
namespace fs = std::filesystem;
using dbtest::Vault;

void write_bytes(const fs::path& p, std::size_t n) {
  // Truncates the file in place, so its path stays the one recorded earlier. The bytes lack
  // SQLite's file header, and the first read of the database fails.
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << std::string(n, 'x');
}

TEST(OpenConn, CreatesTheFolderChainAndSetsTheConnectionRules) {
  Vault v;
  // The fixture creates the root and its core folder but not out/vault, so opening has to make
  // those folders.
  auto conn = db::open_conn(v.db());
  ASSERT_TRUE(conn) << conn.error();
  EXPECT_TRUE(fs::is_regular_file(v.db()));
  // SQLite keeps foreign_keys, synchronous and busy_timeout per connection, so open_conn must set
  // them again on every open; the WAL mode is stored in the file.
  EXPECT_EQ(conn->query_value<std::int64_t>("PRAGMA foreign_keys").value(), 1);
  EXPECT_EQ(conn->query_value<std::string>("PRAGMA journal_mode").value(), "wal");
  EXPECT_EQ(conn->query_value<std::int64_t>("PRAGMA synchronous").value(), 1);  // NORMAL
  EXPECT_EQ(conn->query_value<std::int64_t>("PRAGMA busy_timeout").value(), 60000);
}

TEST(OpenConn, EachFailureHasItsMessage) {
  Vault v;
  v.tmp().write("plain-file", "x");
  // A regular file stands where a parent folder is needed, so creating the folders fails before
  // SQLite is reached.
  auto folder = db::open_conn(v.tmp() / "plain-file" / "sub" / "v.db");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("创建数据库目录失败: ")) << folder.error();

  auto not_db = v.tmp().write("garbage.db", std::string(8192, 'x'));
  EXPECT_EQ(dbtest::error_of(db::open_conn(not_db)), "初始化 SQLite PRAGMA 失败: file is not a database");

  EXPECT_EQ(dbtest::error_of(db::open_conn(v.tmp().path())), "打开数据库失败: unable to open database file");
  // The 6 bytes include a NUL after 'a'. Passed on as a C string, the path would end there and
  // name another file, so an error is required.
  auto nul = db::open_conn(fs::path(std::string("a\0b.db", 6)));
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().starts_with("打开数据库失败: ")) << nul.error();
}

TEST(EnsureSchema, NewVaultIsCompleteAfterTheBaseSchema) {
  Vault v;
  ASSERT_TRUE(db::ensure_schema(v.db(), v.root()));
  const auto fresh = v.shape();
  for (const char* t : {"cases", "raw_files", "documents", "pages", "blocks", "blocks_fts", "entities_persons",
                        "entities_stamps", "entities_finance", "entities_events", "pending_verifications",
                        "embedding_meta", "case_anomalies", "block_vectors", "case_redaction_entries",
                        "case_deliverables", "case_groups", "page_block_translations", "case_ignored_files",
                        "case_semantic_plans"})
    EXPECT_TRUE(fresh.contains(t)) << t;
  // A second assurance finds `cases` and runs every batch and migration: it
  // must have nothing left to add.
  ASSERT_TRUE(db::ensure_schema(v.db(), v.root()));
  // shape() holds table and column names only, so the indexes are checked separately below.
  EXPECT_EQ(v.shape(), fresh);
  for (const char* idx : {"idx_anomalies_case_status", "idx_block_vectors_case_model", "idx_redaction_case_enabled",
                          "idx_deliverables_case_kind", "idx_pbt_page_lang"})
    EXPECT_EQ(v.text(std::string("SELECT name FROM sqlite_master WHERE type='index' AND name='") + idx + "'"), idx);
}

TEST(EnsureSchema, FullTextIndexFollowsBlocksWrittenWithoutIt) {
  Vault v;
  ASSERT_TRUE(db::ensure_schema(v.db(), v.root()));
  auto c = v.conn();
  ASSERT_TRUE(c.exec("INSERT INTO cases (id, name) VALUES ('case_1', '甲');"
                     "INSERT INTO blocks (id, case_id, content_text) VALUES ('blk_a', 'case_1', '借款合同第三条约定');"
                     "INSERT INTO blocks (id, case_id, content_text) VALUES ('blk_b', 'case_1', '收据一份');"));
  // Queries the index and joins back to blocks by rowid, so a hit needs both an index entry and a
  // living block.
  auto hits = [&](const std::string& q) {
    auto st = c.query("SELECT b.id FROM blocks_fts JOIN blocks b ON b.rowid = blocks_fts.rowid "
                      "WHERE blocks_fts MATCH ?1 ORDER BY bm25(blocks_fts)", q);
    std::vector<std::string> ids;
    while (st->step().value()) ids.push_back(st->get<std::string>(0));
    return ids;
  };
  // The quoted query is a three-character piece from inside the text, so the index must find parts
  // of an unbroken run of Chinese.
  EXPECT_EQ(hits("\"合同第\""), std::vector<std::string>{"blk_a"});
  ASSERT_TRUE(c.execute("UPDATE blocks SET content_text = '还款协议' WHERE id = 'blk_a'"));
  // The old text must leave the index when the block changes, or searches would return a block
  // that no longer contains it.
  EXPECT_TRUE(hits("\"合同第\"").empty());
  EXPECT_EQ(hits("\"还款协\""), std::vector<std::string>{"blk_a"});
  ASSERT_TRUE(c.execute("DELETE FROM blocks WHERE id = 'blk_a'"));
  EXPECT_TRUE(hits("\"还款协\"").empty());
  // This special insert is an FTS5 command: it stores nothing and fails if the index is
  // inconsistent.
  auto check = c.execute("INSERT INTO blocks_fts(blocks_fts) VALUES ('integrity-check')");
  EXPECT_TRUE(check) << check.error();
}

TEST(EnsureSchema, DeletingACaseRowRemovesEverythingOfTheCase) {
  Vault v;
  ASSERT_TRUE(db::ensure_schema(v.db(), v.root()));
  // Parents come before the rows that refer to them, as foreign keys are enforced. A new table
  // with a case_id needs a row here too, otherwise the zero count below proves nothing about it.
  v.exec(R"sql(
    INSERT INTO cases (id, name) VALUES ('case_1', '甲'), ('case_2', '乙');
    INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash) VALUES ('raw_1', 'case_1', 'a', 'a', 'h');
    INSERT INTO documents (id, case_id, raw_file_id) VALUES ('doc_1', 'case_1', 'raw_1');
    INSERT INTO pages (id, case_id, doc_id) VALUES ('pg_1', 'case_1', 'doc_1');
    INSERT INTO blocks (id, case_id, doc_id, page_id, content_text) VALUES ('blk_1', 'case_1', 'doc_1', 'pg_1', 'x');
    INSERT INTO entities_persons (id, case_id, name) VALUES ('per_1', 'case_1', '张三');
    INSERT INTO entities_stamps (id, case_id) VALUES ('st_1', 'case_1');
    INSERT INTO entities_finance (id, case_id) VALUES ('fin_1', 'case_1');
    INSERT INTO entities_events (id, case_id, doc_id) VALUES ('ev_1', 'case_1', 'doc_1');
    INSERT INTO pending_verifications (id, case_id, doc_id, block_id) VALUES ('pv_1', 'case_1', 'doc_1', 'blk_1');
    INSERT INTO case_anomalies (id, case_id, anomaly_type, title, description) VALUES ('an_1', 'case_1', 'evidence_gap', 't', 'd');
    INSERT INTO block_vectors (block_id, case_id, model_id, dimensions, vector_blob, content_hash) VALUES ('blk_1', 'case_1', 'm', 1, x'00', 'h');
    INSERT INTO case_redaction_entries (id, case_id, category, original_text, token) VALUES ('red_1', 'case_1', 'person', '张三', 'P1');
    INSERT INTO case_deliverables (id, case_id, doc_kind, title) VALUES ('dlv_1', 'case_1', 'complaint', 't');
    INSERT INTO page_block_translations (block_id, page_id, case_id, target_lang, source_hash, translated_markdown) VALUES ('blk_1', 'pg_1', 'case_1', 'en', 'h', 't');
    INSERT INTO case_ignored_files (case_id, file_hash, file_name) VALUES ('case_1', 'h', 'f');
    INSERT INTO case_semantic_plans (case_id) VALUES ('case_1');
    INSERT INTO entities_persons (id, case_id, name) VALUES ('per_2', 'case_2', '李四');
  )sql");
  auto c = v.conn();
  // The count is 1 for the case row itself; rows removed through foreign keys are not part of it.
  ASSERT_EQ(c.execute("DELETE FROM cases WHERE id = 'case_1'").value(), 1);
  for (const auto& [table, _] : v.shape()) {
    // These tables are not counted by case_id. Another table without that column would make the
    // query fail and value() throw, so it has to be added here.
    if (table == "cases" || table == "case_groups" || table == "embedding_meta" || table.starts_with("blocks_fts"))
      continue;
    EXPECT_EQ(c.query_value<std::int64_t>("SELECT COUNT(*) FROM " + table + " WHERE case_id = 'case_1'").value(), 0)
        << table;
  }
  // The person of case_2 is the one left, so the delete did not reach into another case.
  EXPECT_EQ(c.query_value<std::int64_t>("SELECT COUNT(*) FROM entities_persons").value(), 1);
}

TEST(EnsureSchema, DocumentRowsCanBeDeletedTableByTable) {
  // The document delete removes pages, blocks, items, events, then the document.
  Vault v;
  ASSERT_TRUE(db::ensure_schema(v.db(), v.root()));
  // Pages go first while blk_1 still names pg_1, so the foreign keys must allow that order. No
  // statement deletes the translation; it has to disappear with its page or block.
  v.exec(R"sql(
    INSERT INTO cases (id, name) VALUES ('case_1', '甲');
    INSERT INTO documents (id, case_id) VALUES ('doc_1', 'case_1');
    INSERT INTO pages (id, case_id, doc_id) VALUES ('pg_1', 'case_1', 'doc_1');
    INSERT INTO blocks (id, case_id, doc_id, page_id) VALUES ('blk_1', 'case_1', 'doc_1', 'pg_1');
    INSERT INTO page_block_translations (block_id, page_id, case_id, target_lang, source_hash, translated_markdown) VALUES ('blk_1', 'pg_1', 'case_1', 'en', 'h', 't');
    DELETE FROM pages WHERE doc_id = 'doc_1';
    DELETE FROM blocks WHERE doc_id = 'doc_1';
    DELETE FROM documents WHERE id = 'doc_1';
  )sql");
  EXPECT_EQ(v.text("SELECT COUNT(*) FROM page_block_translations"), "0");
}

TEST(EnsureSchema, MissingBaseSchemaFileIsReportedWithItsPath) {
  Vault v(/*with_schema_file=*/false);
  const std::string expected =
      "读取 schema.sql 失败 (" + (v.root() / "core" / "schema.sql").string() + "): No such file or directory";
  EXPECT_EQ(dbtest::error_of(db::ensure_schema(v.db(), v.root())), expected);
  // A database that already has `cases` never reads the file.
  v.exec("CREATE TABLE cases (id TEXT PRIMARY KEY, name TEXT);"
         "CREATE TABLE documents (id TEXT PRIMARY KEY, case_id TEXT);"
         "CREATE TABLE entities_persons (id TEXT PRIMARY KEY, case_id TEXT);"
         "CREATE TABLE pages (id TEXT PRIMARY KEY, case_id TEXT);"
         "CREATE TABLE blocks (id TEXT PRIMARY KEY, case_id TEXT)");
  // The schema file is still absent, so success shows that it was not needed. The tables start
  // with little more than their ids, and the migrations have to add the rest.
  auto r = db::ensure_schema(v.db(), v.root());
  EXPECT_TRUE(r) << r.error();
}

TEST(EnsureSchemaOnce, RecordedPathOpensNoConnection) {
  Vault v;
  ASSERT_TRUE(db::ensure_schema_once(v.db(), v.root()));  // no file yet: full run
  // The file must have reached 4096 bytes, since a shorter one is assured again even when
  // recorded.
  ASSERT_GE(fs::file_size(v.db()), 4096u);
  // Replace the vault with bytes that are no database: any connection would
  // now fail, so success proves none was opened.
  write_bytes(v.db(), 8192);
  EXPECT_TRUE(db::ensure_schema_once(v.db(), v.root()));
  // The counterpart to the line above: the full assurance ignores the record, opens the same bytes
  // and fails.
  EXPECT_EQ(dbtest::error_of(db::ensure_schema(v.db(), v.root())), "初始化 SQLite PRAGMA 失败: file is not a database");
  // The 4095-byte rule: a file that short is assured again whatever the set holds.
  write_bytes(v.db(), 4096);
  // 4096 bytes is the smallest size at which the record is trusted; one byte less, as below, leads
  // to a connection and its error.
  EXPECT_TRUE(db::ensure_schema_once(v.db(), v.root()));
  write_bytes(v.db(), 4095);
  EXPECT_EQ(dbtest::error_of(db::ensure_schema_once(v.db(), v.root())), "初始化 SQLite PRAGMA 失败: file is not a database");
}

TEST(EnsureSchemaOnce, SymbolicLinkAndTargetCountOnce) {
  Vault v;
  const auto link = v.tmp() / "link.db";
  ASSERT_TRUE(db::open_conn(v.db()));  // the target must exist for the link to resolve
  fs::create_symlink(v.db(), link);
  // Assured through the link, yet recorded under the target's canonical path, so either name finds
  // the entry afterwards.
  ASSERT_TRUE(db::ensure_schema(link, v.root()));
  EXPECT_TRUE(fs::is_symlink(link));
  write_bytes(v.db(), 8192);
  EXPECT_TRUE(db::ensure_schema_once(v.db(), v.root()));
  EXPECT_TRUE(db::ensure_schema_once(link, v.root()));
  EXPECT_TRUE(db::ensured_db_paths_set().lock()->contains(fs::canonical(v.db()).native()));
  // The guard returned by lock() is a temporary that is released at the end of the statement, so
  // these two checks do not block each other.
  EXPECT_FALSE(db::ensured_db_paths_set().lock()->contains(link.native()));
}

TEST(EnsureSchemaOnce, FailedAssuranceIsNotRecorded) {
  Vault v(/*with_schema_file=*/false);
  ASSERT_FALSE(db::ensure_schema_once(v.db(), v.root()));
  // The failed call had already created the database file; canonical() would throw if it did not
  // exist.
  EXPECT_FALSE(db::ensured_db_paths_set().lock()->contains(fs::canonical(v.db()).native()));
  fs::copy_file(testsupport::source_dir() / "core" / "schema.sql", v.root() / "core" / "schema.sql");
  // Since the failure left no record, the same path is tried again and succeeds once the schema
  // file is present.
  EXPECT_TRUE(db::ensure_schema_once(v.db(), v.root()));
  EXPECT_TRUE(db::ensured_db_paths_set().lock()->contains(fs::canonical(v.db()).native()));
}

TEST(EnsureSchemaOnceDeathTest, BrokenSetMeansEveryCallRunsTheFullAssurance) {
  Vault v;
  // In a child process, so the broken set does not reach the other tests.
  auto child = [&] {
    try {
      auto guard = db::ensured_db_paths_set().lock();
      // The exception leaves the block while the guard is held, and its release during unwinding
      // marks the set as broken for the rest of this process.
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    if (!db::ensure_schema(v.db(), v.root())) std::_Exit(1);  // succeeds, records nothing
    write_bytes(v.db(), 8192);
    auto again = db::ensure_schema_once(v.db(), v.root());
    // Code 0 means the second call really opened the 8192 garbage bytes and failed; a working set
    // would have held the path and returned success. Code 1 marks a failed first assurance, code 2
    // an unexpected second result.
    std::_Exit(!again && again.error() == "初始化 SQLite PRAGMA 失败: file is not a database" ? 0 : 2);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
