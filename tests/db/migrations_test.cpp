/*
 * Runs db::ensure_schema on vaults in older shapes and checks what it adds, fills in and leaves
 * alone. Older shapes come about in two ways: tables written out by hand below, or a current vault
 * from which single columns, tables, indexes or triggers are dropped. The tests then read the
 * result back through SQL, several of them after a further run. Two rules run through them: a
 * backfill belongs to the addition of its own column, and a vault left incomplete, by a failed run
 * or a lost object, is completed by the next run.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "db/files.h"
#include "db/vault.h"
#include "util/json.h"
#include "vault_fixture.h"

namespace {
using dbtest::Vault;
namespace fs = std::filesystem;

// The base tables as an older engine made them: no migrated columns.
constexpr const char* kLegacyBase = R"sql(
  CREATE TABLE raw_files (id TEXT PRIMARY KEY, case_id TEXT, file_name TEXT, file_rel_path TEXT, file_hash TEXT,
                          file_size INTEGER, file_type TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP);
  CREATE TABLE pages (id TEXT PRIMARY KEY, case_id TEXT, doc_id TEXT, raw_file_id TEXT, seq_page_num INTEGER,
                      image_rel_path TEXT);
  CREATE TABLE blocks (id TEXT PRIMARY KEY, case_id TEXT, doc_id TEXT, page_id TEXT, section_key TEXT,
                       content_text TEXT, content_markdown TEXT);
  CREATE TABLE entities_persons (id TEXT PRIMARY KEY, case_id TEXT, name TEXT, id_card_or_code TEXT,
                                 person_role TEXT, contact_info TEXT, first_seen_doc_id TEXT);
  CREATE TABLE pending_verifications (id TEXT PRIMARY KEY, case_id TEXT, block_id TEXT, item_category TEXT,
                                      status TEXT, lawyer_note TEXT, verified_at DATETIME);
)sql";

// Kept apart from kLegacyBase so that a test can leave the documents table out and make its
// migration fail.
constexpr const char* kLegacyDocuments = R"sql(
  CREATE TABLE documents (id TEXT PRIMARY KEY, case_id TEXT, raw_file_id TEXT, doc_title TEXT, doc_type TEXT,
                          page_start INTEGER, page_end INTEGER, markdown_rel_path TEXT,
                          submitting_party TEXT DEFAULT '');
)sql";

// Maps case ids to one column's value. The column name goes into the SQL as is, and SQLite matches
// it without regard to case, so asking for group_name reads GROUP_NAME.
std::map<std::string, std::string> by_id(const Vault& v, const std::string& column) {
  std::map<std::string, std::string> out;
  auto c = v.conn();
  auto st = c.prepare("SELECT id, " + column + " FROM cases");
  while (st->step().value()) out[st->get<std::string>(0)] = st->get<std::string>(1);
  return out;
}

TEST(Migrations, OlderVaultIsBroughtToTheShapeOfANewOne) {
  // A vault built from nothing gives the shape the upgraded one is measured against.
  Vault fresh;
  ASSERT_TRUE(db::ensure_schema(fresh.db(), fresh.root()));

  Vault old;
  old.exec(std::string(kLegacyBase) + kLegacyDocuments + R"sql(
    CREATE TABLE cases (id TEXT PRIMARY KEY, name TEXT, case_number TEXT, security_level TEXT, mcp_enabled INTEGER,
                        created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
                        practice_area TEXT NOT NULL DEFAULT 'general', client_side TEXT NOT NULL DEFAULT 'na',
                        GROUP_NAME TEXT NOT NULL DEFAULT '');
    -- Batch A half present: this one stays as it is.
    CREATE TABLE case_anomalies (id TEXT PRIMARY KEY, case_id TEXT, status TEXT, severity TEXT, legacy_flag INTEGER);
    CREATE TABLE block_vectors (block_id TEXT, case_id TEXT, model_id TEXT);
    INSERT INTO cases (id, name, practice_area, client_side, GROUP_NAME) VALUES
      ('c_admin', 'a', 'administrative', 'respondent', '诉讼组'),
      ('c_nonlit', 'b', 'non_litigation', 'claimant', ''),
      ('c_arb', 'c', 'civil', 'claimant', ''),
      ('c_def', 'd', 'civil', 'defendant', ''),
      ('c_na', 'e', 'general', 'na', '');
  )sql");
  auto r = db::ensure_schema(old.db(), old.root());
  ASSERT_TRUE(r) << r.error();

  // The stage is worked out from practice_area and client_side: administrative gives admin_review,
  // non_litigation stays non_litigation even for a claimant, a civil claimant gives arbitration,
  // and the civil defendant and the general case fall to first_instance.
  EXPECT_EQ(by_id(old, "trial_stage"), (std::map<std::string, std::string>{{"c_admin", "admin_review"},
                                                                          {"c_nonlit", "non_litigation"},
                                                                          {"c_arb", "arbitration"},
                                                                          {"c_def", "first_instance"},
                                                                          {"c_na", "first_instance"}}));
  // Taken over from client_side, with 'na' turned into an empty role.
  EXPECT_EQ(by_id(old, "client_party_role"), (std::map<std::string, std::string>{{"c_admin", "respondent"},
                                                                                {"c_nonlit", "claimant"},
                                                                                {"c_arb", "claimant"},
                                                                                {"c_def", "defendant"},
                                                                                {"c_na", ""}}));
  // The upper-case column counts as present: no second group column, values kept.
  EXPECT_TRUE(old.columns("cases").contains("GROUP_NAME"));
  EXPECT_FALSE(old.columns("cases").contains("group_name"));
  EXPECT_EQ(by_id(old, "group_name").at("c_admin"), "诉讼组");

  const auto upgraded = old.shape();
  const auto wanted = fresh.shape();
  // Every migrated column and every application table is there.
  for (const char* t : {"case_groups", "page_block_translations", "case_ignored_files", "case_semantic_plans",
                        "case_redaction_entries", "case_deliverables"})
    EXPECT_EQ(upgraded.at(t), wanted.at(t)) << t;
  // Keeps legacy_flag and gains nothing: this table already existed, so it is passed over as a
  // whole and not completed column by column.
  EXPECT_EQ(upgraded.at("case_anomalies"), (std::set<std::string>{"id", "case_id", "status", "severity", "legacy_flag"}));
  EXPECT_EQ(old.text("SELECT name FROM sqlite_master WHERE name = 'idx_deliverables_case_kind'"),
            "idx_deliverables_case_kind");
  // The columns written above plus those added. For cases 18 columns are migrated and three of
  // them (practice_area, client_side, GROUP_NAME) were there, so 15 are new.
  EXPECT_EQ(upgraded.at("cases").size(), 10u + 15u);
  EXPECT_EQ(upgraded.at("documents").size(), 9u + 19u);
  EXPECT_EQ(upgraded.at("entities_persons").size(), 7u + 4u);
  EXPECT_TRUE(upgraded.at("pages").contains("reading_direction"));
  // Nothing outside the new shape may appear. has_column is asked rather than the set itself,
  // since GROUP_NAME has to match group_name.
  for (const char* t : {"cases", "documents", "entities_persons", "pages"})
    for (const auto& c : upgraded.at(t))
      EXPECT_TRUE(db::has_column(wanted.at(t), c)) << t << "." << c;

  // A second run has nothing left to do and keeps the backfilled values.
  old.exec("UPDATE cases SET trial_stage = 'second_instance' WHERE id = 'c_def'");
  ASSERT_TRUE(db::ensure_schema(old.db(), old.root()));
  EXPECT_EQ(old.shape(), upgraded);
  // Filling the column again would put c_def back to first_instance.
  EXPECT_EQ(by_id(old, "trial_stage").at("c_def"), "second_instance");
}

TEST(Migrations, BackfillRunsOnlyWithItsOwnColumn) {
  Vault v;
  // trial_stage is present and client_party_role is not, so one backfill must be skipped while the
  // other runs.
  v.exec(std::string(kLegacyBase) + kLegacyDocuments + R"sql(
    CREATE TABLE cases (id TEXT PRIMARY KEY, name TEXT, practice_area TEXT NOT NULL DEFAULT 'general',
                        client_side TEXT NOT NULL DEFAULT 'na', trial_stage TEXT NOT NULL DEFAULT 'first_instance');
    INSERT INTO cases (id, name, practice_area, client_side, trial_stage) VALUES
      ('c1', 'a', 'administrative', 'respondent', 'second_instance'),
      ('c2', 'b', 'civil', 'na', 'first_instance');
  )sql");
  ASSERT_TRUE(db::ensure_schema(v.db(), v.root()));
  // Worked out afresh, c1 (administrative) would be admin_review; its stored second_instance shows
  // the column was left alone.
  EXPECT_EQ(by_id(v, "trial_stage"), (std::map<std::string, std::string>{{"c1", "second_instance"},
                                                                        {"c2", "first_instance"}}));
  EXPECT_EQ(by_id(v, "client_party_role"), (std::map<std::string, std::string>{{"c1", "respondent"}, {"c2", ""}}));
}

TEST(Migrations, CasesWithoutAnyMigratedColumnGetAllOfThemInOrder) {
  Vault v;
  v.exec(std::string(kLegacyBase) + kLegacyDocuments +
         "CREATE TABLE cases (id TEXT PRIMARY KEY, name TEXT);"
         "INSERT INTO cases (id, name) VALUES ('c1', 'a');");
  ASSERT_TRUE(db::ensure_schema(v.db(), v.root()));
  auto c = v.conn();
  // Lists columns in table order. ALTER TABLE appends, so the names after id and name follow the
  // order of the additions.
  auto st = c.prepare("PRAGMA table_info(cases)");
  std::vector<std::string> order;
  while (st->step().value()) order.push_back(st->get<std::string>("name"));
  const std::vector<std::string> expected = {
      "id", "name", "mcp_redact", "redaction_scanned_at", "redaction_scanned_blocks", "practice_area", "source_dir",
      "filing_dir", "local_mirror_dir", "mirror_synced_at", "client_side", "filing_profile", "party_rules_version",
      "group_name", "trial_stage", "trial_stage_source", "case_number_source", "practice_area_source",
      "client_party_role", "custom_hotwords_json"};
  EXPECT_EQ(order, expected);
  // practice_area and client_side come before trial_stage in that order, so its backfill can read
  // them even here, where they hold only their defaults.
  EXPECT_EQ(by_id(v, "trial_stage").at("c1"), "first_instance");
}

TEST(Migrations, FailedColumnAdditionStopsAndTheNextRunResumes) {
  Vault v;
  v.exec(std::string(kLegacyBase) +
         "CREATE TABLE cases (id TEXT PRIMARY KEY, name TEXT, practice_area TEXT NOT NULL DEFAULT 'general',"
         "                    client_side TEXT NOT NULL DEFAULT 'na');"
         "INSERT INTO cases (id, name, client_side) VALUES ('c1', 'a', 'claimant');");
  // No documents table: its first column addition fails.
  EXPECT_EQ(dbtest::error_of(db::ensure_schema(v.db(), v.root())), "迁移 documents.submitting_party 列失败: no such table: documents");
  EXPECT_TRUE(v.columns("cases").contains("custom_hotwords_json"));  // steps before it stay applied
  EXPECT_TRUE(v.columns("case_ignored_files").contains("file_hash"));
  // A failed run must not be remembered as done, or the next call could pass over the steps that
  // remain.
  EXPECT_FALSE(db::ensured_db_paths_set().lock()->contains(std::filesystem::canonical(v.db()).native()));

  // Supplies the missing table and changes the stage by hand, so that a second backfill would
  // show.
  v.exec(std::string(kLegacyDocuments) + "UPDATE cases SET trial_stage = 'retrial';");
  auto r = db::ensure_schema(v.db(), v.root());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(by_id(v, "trial_stage").at("c1"), "retrial");  // the backfill is not run again
  EXPECT_TRUE(v.columns("documents").contains("pending_entity_preview"));
  EXPECT_TRUE(v.columns("pages").contains("reading_direction"));
}

TEST(Migrations, FailedBatchEndsWithItsMessage) {
  Vault v;
  // A view in the way of a batch-B table: its index cannot be made.
  v.exec(std::string(kLegacyBase) + kLegacyDocuments +
         "CREATE TABLE cases (id TEXT PRIMARY KEY, name TEXT);"
         "CREATE VIEW page_block_translations AS SELECT 1 AS page_id, 2 AS target_lang;");
  // The batch's own text comes first and SQLite's reason after it, so the message shows which step
  // stopped.
  EXPECT_EQ(dbtest::error_of(db::ensure_schema(v.db(), v.root())),
            "迁移 case_groups / page_block_translations 表失败: views may not be indexed");
}

TEST(Migrations, RulesRecordGivesEveryDocumentWithBlocksANewVersion) {
  Vault v;
  ASSERT_TRUE(db::ensure_schema(v.db(), v.root()));
  // A vault from before the record: blocks written while no trigger counted.
  v.exec(R"sql(
    DROP TRIGGER blocks_version_after_insert; DROP TRIGGER blocks_version_after_delete;
    DROP TRIGGER blocks_version_after_update; DROP TABLE rules_doc_records; DROP TABLE doc_text_versions;
    DROP INDEX idx_events_doc;
    INSERT INTO cases (id, name) VALUES ('c1', 'a');
    INSERT INTO blocks (id, case_id, doc_id, content_text) VALUES ('b1', 'c1', 'd1', 'x'), ('b2', 'c1', 'd1', 'y'),
                                                                  ('b3', 'c1', NULL, 'z');
  )sql");
  // Gives doc:version pairs in document order. The inner SELECT sorts, since group_concat itself
  // takes rows as they come.
  auto versions = [&] {
    return v.text("SELECT group_concat(doc_id || ':' || version, ',') FROM "
                  "(SELECT doc_id, version FROM doc_text_versions ORDER BY doc_id)");
  };
  // The blocks went in after the triggers were dropped, so the versions below come from the
  // migration and not from counting.
  ASSERT_TRUE(db::ensure_schema(v.db(), v.root()));
  // One version per document, not per block: d1 has two blocks and gets 1. The block without a
  // document is counted under the empty id.
  EXPECT_EQ(versions(), ":1,d1:1");
  EXPECT_EQ(v.text("SELECT name FROM sqlite_master WHERE name = 'idx_events_doc'"), "idx_events_doc");
  v.exec("UPDATE blocks SET content_text = 'x2' WHERE id = 'b1'");
  // The triggers count from now on; an update counts the document the block
  // leaves and the one it joins, here the same one.
  EXPECT_EQ(versions(), ":1,d1:3");

  // One object missing: the batch runs again and no version stays as it was.
  v.exec("DROP INDEX idx_stamps_doc");
  ASSERT_TRUE(db::ensure_schema(v.db(), v.root()));
  // Both rise by one, 1 to 2 and 3 to 4, although no block was touched, so a record tied to an old
  // version no longer matches.
  EXPECT_EQ(versions(), ":2,d1:4");
  ASSERT_TRUE(db::ensure_schema(v.db(), v.root()));
  EXPECT_EQ(versions(), ":2,d1:4") << "a complete vault is left alone";

  // Records of the earlier layout kept their parties in the record itself:
  // with the parties' table made, none of them holds.
  v.exec("DROP INDEX idx_rules_doc_parties_key; DROP TABLE rules_doc_parties;");
  ASSERT_TRUE(db::ensure_schema(v.db(), v.root()));
  EXPECT_EQ(versions(), ":3,d1:5");
  EXPECT_EQ(v.text("SELECT name FROM sqlite_master WHERE name = 'idx_rules_doc_parties_key'"),
            "idx_rules_doc_parties_key");
}

// A re-import finds the earlier import of a file by its origin: rows stored
// before the column get it from their stored path or, for the vault's copy
// of an outside file, from the input their transcription names.
TEST(Migrations, RawFilesStoredBeforeTheOriginGetItWhereItCanBeKnown) {
  Vault v;
  ASSERT_TRUE(db::ensure_schema(v.db(), v.root()));
  const fs::path project = v.tmp() / "project", mirror = v.tmp() / "mirror";
  // Writes the report of one run, whose run_config.input names the file that was transcribed.
  const auto report = [&](const std::string& run, const fs::path& input) {
    const fs::path folder = v.root() / "out/vault/runs/c1" / run;
    fs::create_directories(folder);
    std::ofstream(folder / "qa_report.json") << util::Json{{"run_config", {{"input", input.string()}}}}.dump();
  };
  report("起诉状", project / "起诉状.txt");
  // Names a file other than 收条.txt, so the copy of that name must not take its origin from this
  // run.
  report("收条", project / "另一份.txt");
  fs::create_directories(v.root() / "inbox");
  std::ofstream(v.root() / "inbox/d.txt") << "d";
  // source_dir is stored with a blank on either side and a trailing slash, yet in_project still
  // has to get "sub/a.txt", so the folder must be tidied before it is compared.
  v.exec("ALTER TABLE raw_files DROP COLUMN origin_path;"
         "INSERT INTO cases (id, name, source_dir, local_mirror_dir) VALUES ('c1', 'c', ' " + project.string() +
         "/ ', '" + mirror.string() + "');");
  struct Row {
    // `origin` is the value expected after the run; empty means it could not be known.
    std::string id, name, stored, markdown, origin;
  };
  // A file under source_dir or local_mirror_dir gets its path relative to that folder. One
  // elsewhere gets a full normalised path: /nowhere/else/../c.txt becomes /nowhere/c.txt, and
  // inbox/d.txt is taken from the vault root. A copy under sources goes by its run's report: the
  // input project/起诉状.txt gives 起诉状.txt, while a report naming another file, or no document to
  // lead to a report, gives an empty origin.
  const std::vector<Row> rows = {
      {"in_project", "a.txt", (project / "sub/a.txt").string(), "", "sub/a.txt"},
      {"in_mirror", "b.txt", (mirror / "b.txt").string(), "", "b.txt"},
      {"outside", "c.txt", "/nowhere/else/../c.txt", "", "/nowhere/c.txt"},
      {"in_root", "d.txt", "inbox/d.txt", "", fs::weakly_canonical(v.root() / "inbox/d.txt").string()},
      {"copy", "起诉状.txt", "out/vault/sources/c1/0123456789ab/起诉状.txt", "out/vault/runs/c1/起诉状/document.md",
       "起诉状.txt"},
      {"copy_of_another_input", "收条.txt", "out/vault/sources/c1/abcdef012345/收条.txt",
       "out/vault/runs/c1/收条/document.md", ""},
      {"copy_without_report", "e.txt", "out/vault/sources/c1/fedcba987654/e.txt", "", ""},
  };
  for (const auto& r : rows) {
    v.exec("INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash) VALUES ('" + r.id + "', 'c1', '" +
           r.name + "', '" + r.stored + "', 'h_" + r.id + "')");
    // The document's markdown path is the link from a raw file to the run folder that holds its
    // report.
    if (!r.markdown.empty())
      v.exec("INSERT INTO documents (id, case_id, raw_file_id, markdown_rel_path) VALUES ('d_" + r.id + "', 'c1', '" +
             r.id + "', '" + r.markdown + "')");
  }
  auto migrated = db::ensure_schema(v.db(), v.root());
  ASSERT_TRUE(migrated) << migrated.error();
  for (const auto& r : rows)
    EXPECT_EQ(v.text("SELECT origin_path FROM raw_files WHERE id = '" + r.id + "'"), r.origin) << r.id;
}

// A case relocated since its files were imported (the old folder stays) gave
// its rows the old place's whole path, so a changed file in the new place
// was never recognised: a tail of the old path names the file in the
// project folder or mirror when the file there holds the row's digest.
TEST(Migrations, RelocatedCaseRowsKeptTheOldPlacesPathAsOrigin) {
  Vault v;
  ASSERT_TRUE(db::ensure_schema(v.db(), v.root()));
  // Three separate places, so a relative origin can only come from finding the file in the new
  // project folder or the mirror.
  const fs::path old_place = v.tmp() / "old", project = v.tmp() / "new", mirror = v.tmp() / "mirror";
  const auto put = [](const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  };
  put(project / "案卷/a.txt", "A");
  put(mirror / "b.txt", "B");
  // Same name, other content: the digest differs from the row's, so c.txt keeps its whole old
  // path.
  put(project / "c.txt", "C changed");
  // Both x/d.txt and d.txt hold the row's content, so the longer tail x/d.txt has to be tried
  // first.
  put(project / "x/d.txt", "D");
  put(project / "d.txt", "D");
  put(project / "案卷/f.txt", "F");
  // Present in both places with the same content: the old file still being there must not stop the
  // match in the new folder.
  put(old_place / "案卷/f.txt", "F");
  const fs::path run = v.root() / "out/vault/runs/c1/f";
  fs::create_directories(run);
  // For the copy the old path comes from the report's input, and its tail 案卷/f.txt is then looked
  // for in the project folder.
  std::ofstream(run / "qa_report.json") << util::Json{{"run_config", {{"input", (old_place / "案卷/f.txt").string()}}}}.dump();
  v.exec("ALTER TABLE raw_files DROP COLUMN origin_path;"
         "INSERT INTO cases (id, name, source_dir, local_mirror_dir) VALUES ('c1', 'c', '" + project.string() + "', '" +
         mirror.string() + "');"
         "INSERT INTO documents (id, case_id, raw_file_id, markdown_rel_path) VALUES "
         "('doc_f', 'c1', 'copy', 'out/vault/runs/c1/f/document.md')");
  struct Row {
    // `content` is what the file held when it was imported; its digest goes into file_hash.
    std::string id, name, stored, content, origin;
  };
  const std::vector<Row> rows = {
      {"in_project", "a.txt", (old_place / "案卷/a.txt").string(), "A", "案卷/a.txt"},
      {"in_mirror", "b.txt", (old_place / "b.txt").string(), "B", "b.txt"},
      {"changed_since", "c.txt", (old_place / "c.txt").string(), "C", fs::weakly_canonical(old_place / "c.txt").string()},
      {"longest_tail_first", "d.txt", (old_place / "x/d.txt").string(), "D", "x/d.txt"},
      {"nowhere", "e.txt", (old_place / "e.txt").string(), "E", fs::weakly_canonical(old_place / "e.txt").string()},
      {"copy", "f.txt", "out/vault/sources/c1/0123456789ab/f.txt", "F", "案卷/f.txt"},
  };
  for (const auto& r : rows)
    v.exec("INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash) VALUES ('" + r.id + "', 'c1', '" +
           r.name + "', '" + r.stored + "', '" + db::sha256_text_hex(r.content) + "')");
  auto migrated = db::ensure_schema(v.db(), v.root());
  ASSERT_TRUE(migrated) << migrated.error();
  for (const auto& r : rows)
    EXPECT_EQ(v.text("SELECT origin_path FROM raw_files WHERE id = '" + r.id + "'"), r.origin) << r.id;
}

// Raw files stored before the case remembered its evidence files become the
// first file of their first document, known by their origin or, where that
// could not be known, by their stored path; the rows go with the document.
TEST(Migrations, RawFilesBecomeTheFirstRememberedFileOfTheirDocument) {
  Vault v;
  ASSERT_TRUE(db::ensure_schema(v.db(), v.root()));
  // Without this table the vault looks like one from before evidence files were remembered, and
  // the next run has to make it and fill it.
  v.exec("DROP TABLE evidence_files;"
         "INSERT INTO cases (id, name) VALUES ('c1', 'c');"
         "INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash, origin_path) VALUES "
         "('r_a', 'c1', 'a.txt', '/p/a.txt', 'ha', 'a.txt'),"
         "('r_split', 'c1', 'b.pdf', '/p/b.pdf', 'hb', 'sub/b.pdf'),"
         "('r_unknown', 'c1', 'c.txt', 'out/vault/sources/c1/0123/c.txt', 'hc', ''),"
         "('r_without_document', 'c1', 'd.txt', '/p/d.txt', 'hd', 'd.txt');"
         "INSERT INTO documents (id, case_id, raw_file_id) VALUES ('d_a', 'c1', 'r_a'), ('d_b1', 'c1', 'r_split'),"
         "('d_b2', 'c1', 'r_split'), ('d_c', 'c1', 'r_unknown');");
  auto migrated = db::ensure_schema(v.db(), v.root());
  ASSERT_TRUE(migrated) << migrated.error();
  const std::string rows = "SELECT group_concat(origin_path || '|' || file_hash || '|' || doc_id, ';') FROM "
                           "(SELECT * FROM evidence_files ORDER BY origin_path)";
  // r_split has two documents and appears once, under d_b1; r_unknown has an empty origin and
  // falls back to its stored path; r_without_document leads to no row.
  EXPECT_EQ(v.text(rows), "a.txt|ha|d_a;out/vault/sources/c1/0123/c.txt|hc|d_c;sub/b.pdf|hb|d_b1");

  v.exec("DELETE FROM documents WHERE id IN ('d_a', 'd_b1')");
  // sub/b.pdf is gone although d_b2 still uses the same raw file: the row belonged to d_b1 and is
  // not handed on.
  EXPECT_EQ(v.text(rows), "out/vault/sources/c1/0123/c.txt|hc|d_c");
}

}  // namespace
