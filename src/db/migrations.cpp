/*
 * Brings an open vault's SQLite schema up to date in place: missing tables, columns, indexes and
 * triggers are added, and two derived tables are dropped and rebuilt when their layout differs.
 * The entry function takes one snapshot of schema names and hands it to the steps, which use it to
 * decide whether a batch must run, while column checks read the live table. Order matters, because
 * the evidence files are filled from an origin column added just before, and the derived tables
 * are compared after the step that creates them. The first failure ends the run with a message. No
 * transaction spans the whole run, so steps already finished stay and a later run passes over
 * them.
 */
#include "db/migrations.h"

#include <algorithm>
#include <array>
#include <vector>

#include "db/origin_paths.h"
#include "util/text.h"

namespace db {
namespace fs = std::filesystem;
namespace {

// Every statement carries IF NOT EXISTS, since the whole batch runs when even one of its tables is
// missing: a vault that has case_anomalies but not block_vectors keeps the first untouched and
// gains the second. For the same reason an edit to a CHECK list here reaches new vaults only; a
// table that already exists keeps the constraints it was made with.
constexpr std::string_view kBatchA = R"sql(
CREATE TABLE IF NOT EXISTS case_anomalies (
    id TEXT PRIMARY KEY,
    case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
    anomaly_type TEXT NOT NULL CHECK (anomaly_type IN ('amount_mismatch', 'date_conflict', 'party_or_stamp_mismatch', 'evidence_gap', 'factual_contradiction', 'procedural_risk')),
    severity TEXT NOT NULL DEFAULT 'medium' CHECK (severity IN ('high', 'medium', 'low')),
    title TEXT NOT NULL,
    description TEXT NOT NULL,
    evidence_refs_json TEXT NOT NULL DEFAULT '[]',
    detection_mode TEXT NOT NULL DEFAULT 'rules' CHECK (detection_mode IN ('rules', 'llm')),
    status TEXT NOT NULL DEFAULT 'open' CHECK (status IN ('open', 'confirmed', 'dismissed')),
    lawyer_note TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_anomalies_case_status ON case_anomalies(case_id, status, severity);

CREATE TABLE IF NOT EXISTS block_vectors (
    block_id TEXT NOT NULL REFERENCES blocks(id) ON DELETE CASCADE,
    case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
    model_id TEXT NOT NULL,
    dimensions INTEGER NOT NULL,
    vector_blob BLOB NOT NULL,
    content_hash TEXT NOT NULL,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (block_id, model_id)
);
CREATE INDEX IF NOT EXISTS idx_block_vectors_case_model ON block_vectors(case_id, model_id);

CREATE TABLE IF NOT EXISTS case_redaction_entries (
    id TEXT PRIMARY KEY,
    case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
    category TEXT NOT NULL CHECK (category IN ('person', 'org', 'authority', 'id_number', 'phone', 'bank_account', 'case_number', 'address', 'account_id', 'custom')),
    original_text TEXT NOT NULL,
    aliases_json TEXT NOT NULL DEFAULT '[]',
    token TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
    source TEXT NOT NULL DEFAULT 'auto' CHECK (source IN ('auto', 'manual')),
    hit_count INTEGER NOT NULL DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (case_id, token)
);
CREATE INDEX IF NOT EXISTS idx_redaction_case_enabled ON case_redaction_entries(case_id, enabled, category);
)sql";

// Kept apart from the table's text and run after it, because an index cannot be created before its
// table. The descending updated_at lets the newest deliverable of one kind in a case be found
// without a sort.
constexpr std::string_view kDeliverablesIndex =
    "CREATE INDEX IF NOT EXISTS idx_deliverables_case_kind ON case_deliverables(case_id, doc_kind, updated_at DESC)";

// The primary keys set what counts as a duplicate: one translation per block and target language,
// and one ignore entry per case and fingerprint. SQLite compares TEXT keys byte by byte by
// default, so two fingerprints that differ only in letter case are two entries to the table.
constexpr std::string_view kBatchB = R"sql(
CREATE TABLE IF NOT EXISTS case_groups (
    name TEXT PRIMARY KEY,
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS page_block_translations (
    block_id TEXT NOT NULL REFERENCES blocks(id) ON DELETE CASCADE,
    page_id TEXT NOT NULL REFERENCES pages(id) ON DELETE CASCADE,
    case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
    target_lang TEXT NOT NULL CHECK (target_lang IN ('zh', 'ja', 'en')),
    source_hash TEXT NOT NULL,
    translated_markdown TEXT NOT NULL,
    model_used TEXT,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (block_id, target_lang)
);
CREATE INDEX IF NOT EXISTS idx_pbt_page_lang ON page_block_translations(page_id, target_lang);

CREATE TABLE IF NOT EXISTS case_ignored_files (
    case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
    file_hash TEXT NOT NULL,
    file_name TEXT NOT NULL,
    file_path TEXT NOT NULL DEFAULT '',
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (case_id, file_hash)
);
)sql";

// The case id alone is the primary key, so a case holds at most one plan, and storing another
// means replacing or updating the row.
constexpr std::string_view kBatchC = R"sql(
CREATE TABLE IF NOT EXISTS case_semantic_plans (
    case_id TEXT PRIMARY KEY REFERENCES cases(id) ON DELETE CASCADE,
    instruction TEXT NOT NULL DEFAULT '',
    mode TEXT NOT NULL DEFAULT 'rules',
    custom_folders_json TEXT NOT NULL DEFAULT '[]',
    plan_json TEXT NOT NULL DEFAULT '{}',
    total_tokens INTEGER NOT NULL DEFAULT 0,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
)sql";

// The evidence files each case has been given (core/intake/evidence_files.py).
constexpr std::string_view kEvidenceFiles = R"sql(
CREATE TABLE IF NOT EXISTS evidence_files (
    case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
    origin_path TEXT NOT NULL,
    file_hash TEXT NOT NULL,
    doc_id TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (case_id, origin_path)
);
CREATE INDEX IF NOT EXISTS idx_evidence_files_hash ON evidence_files(case_id, file_hash);
CREATE INDEX IF NOT EXISTS idx_evidence_files_doc ON evidence_files(doc_id);
)sql";

// Run with kEvidenceFiles: each raw file with a document becomes the first
// file of its first document, known by its origin (its stored path where the
// origin could not be known).
constexpr std::string_view kEvidenceFilesFromRawFiles = R"sql(
INSERT OR IGNORE INTO evidence_files (case_id, origin_path, file_hash, doc_id)
SELECT r.case_id, COALESCE(NULLIF(r.origin_path, ''), r.file_rel_path), COALESCE(r.file_hash, ''),
       (SELECT d.id FROM documents d WHERE d.raw_file_id = r.id AND d.case_id = r.case_id ORDER BY d.rowid LIMIT 1)
FROM raw_files r
WHERE r.case_id IN (SELECT id FROM cases)
  AND COALESCE(NULLIF(r.origin_path, ''), r.file_rel_path, '') <> ''
  AND EXISTS (SELECT 1 FROM documents d WHERE d.raw_file_id = r.id AND d.case_id = r.case_id)
ORDER BY r.rowid
)sql";

// The tables that hold only what the rules extraction read from the
// documents (core/case_rules/rules_extract.py): each document's record and
// the parties it names. Made again whenever their shape differs from this.
constexpr std::string_view kRulesDerived = R"sql(
CREATE TABLE IF NOT EXISTS rules_doc_records (
    case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
    doc_id TEXT NOT NULL,
    text_version INTEGER NOT NULL,
    rules_digest TEXT NOT NULL,
    event_count INTEGER NOT NULL DEFAULT 0,
    finance_count INTEGER NOT NULL DEFAULT 0,
    seal_count INTEGER NOT NULL DEFAULT 0,
    block_count INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (case_id, doc_id)
);
CREATE TABLE IF NOT EXISTS rules_doc_parties (
    case_id TEXT NOT NULL,
    doc_id TEXT NOT NULL,
    place INTEGER NOT NULL,
    party_key TEXT NOT NULL,
    name TEXT NOT NULL,
    role TEXT,
    PRIMARY KEY (case_id, doc_id, place),
    FOREIGN KEY (case_id, doc_id) REFERENCES rules_doc_records (case_id, doc_id) ON DELETE CASCADE
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_rules_doc_parties_key
    ON rules_doc_parties (case_id, party_key, doc_id, place, name, role);
)sql";

// The rest of the rules extraction's record: each document's text version
// with the triggers that raise it, and indexes that find a document's
// extracted rows.
constexpr std::string_view kRulesRecord = R"sql(
CREATE TABLE IF NOT EXISTS doc_text_versions (
    case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
    doc_id TEXT NOT NULL,
    version INTEGER NOT NULL DEFAULT 1,
    PRIMARY KEY (case_id, doc_id)
);
CREATE TRIGGER IF NOT EXISTS blocks_version_after_insert AFTER INSERT ON blocks BEGIN
    INSERT INTO doc_text_versions (case_id, doc_id) SELECT new.case_id, COALESCE(new.doc_id, '')
        WHERE EXISTS (SELECT 1 FROM cases WHERE id = new.case_id)
        ON CONFLICT (case_id, doc_id) DO UPDATE SET version = version + 1;
END;
CREATE TRIGGER IF NOT EXISTS blocks_version_after_delete AFTER DELETE ON blocks BEGIN
    INSERT INTO doc_text_versions (case_id, doc_id) SELECT old.case_id, COALESCE(old.doc_id, '')
        WHERE EXISTS (SELECT 1 FROM cases WHERE id = old.case_id)
        ON CONFLICT (case_id, doc_id) DO UPDATE SET version = version + 1;
END;
CREATE TRIGGER IF NOT EXISTS blocks_version_after_update
AFTER UPDATE OF id, case_id, doc_id, page_id, block_index, content_text ON blocks BEGIN
    INSERT INTO doc_text_versions (case_id, doc_id) SELECT old.case_id, COALESCE(old.doc_id, '')
        WHERE EXISTS (SELECT 1 FROM cases WHERE id = old.case_id)
        ON CONFLICT (case_id, doc_id) DO UPDATE SET version = version + 1;
    INSERT INTO doc_text_versions (case_id, doc_id) SELECT new.case_id, COALESCE(new.doc_id, '')
        WHERE EXISTS (SELECT 1 FROM cases WHERE id = new.case_id)
        ON CONFLICT (case_id, doc_id) DO UPDATE SET version = version + 1;
END;

CREATE INDEX IF NOT EXISTS idx_events_doc ON entities_events(doc_id);
CREATE INDEX IF NOT EXISTS idx_finance_doc ON entities_finance(doc_id);
CREATE INDEX IF NOT EXISTS idx_stamps_doc ON entities_stamps(doc_id);
)sql";

// Run with kRulesRecord: every document with blocks gets a new version, so
// no record made before the triggers existed still holds.
constexpr std::string_view kRulesRecordVersions = R"sql(
INSERT INTO doc_text_versions (case_id, doc_id)
SELECT DISTINCT case_id, COALESCE(doc_id, '') FROM blocks WHERE case_id IN (SELECT id FROM cases)
ON CONFLICT (case_id, doc_id) DO UPDATE SET version = version + 1
)sql";

// Run right after `trial_stage` is added, in that assurance only.
constexpr std::string_view kBackfillTrialStage = R"sql(
UPDATE cases SET trial_stage = CASE
    WHEN practice_area = 'non_litigation' THEN 'non_litigation'
    WHEN client_side IN ('claimant', 'respondent') AND practice_area = 'administrative' THEN 'admin_review'
    WHEN client_side IN ('claimant', 'respondent') THEN 'arbitration'
    ELSE 'first_instance'
END
)sql";

// Run right after `client_party_role` is added, in that assurance only.
constexpr std::string_view kBackfillClientPartyRole = R"sql(
UPDATE cases SET client_party_role = CASE WHEN client_side = 'na' THEN '' ELSE COALESCE(client_side, '') END
WHERE client_party_role = ''
)sql";

// One column that a table may lack. The definition is pasted after ADD COLUMN, so it has to obey
// SQLite's limits there: no PRIMARY KEY or UNIQUE, and a NOT NULL column needs a constant default
// that is not NULL, because the rows already stored take that default.
struct Column {
  std::string_view name;
  std::string_view definition;
  std::string_view backfill = {};  // run after a successful addition; failure ignored
};

// The order carries meaning: practice_area and client_side must come before trial_stage and
// client_party_role, whose backfills read them. For a stored case with client_side 'respondent',
// practice_area 'administrative' gives trial_stage 'admin_review' and 'civil' gives 'arbitration';
// 'non_litigation' is tested first and wins whatever the side. A vault that lacks all four gets
// 'general' and 'na' by default, hence 'first_instance' and an empty party role.
constexpr std::array kCaseColumns = {
    Column{"mcp_redact", "INTEGER NOT NULL DEFAULT 0 CHECK (mcp_redact IN (0, 1))"},
    Column{"redaction_scanned_at", "TEXT"},
    Column{"redaction_scanned_blocks", "INTEGER NOT NULL DEFAULT 0"},
    Column{"practice_area",
           "TEXT NOT NULL DEFAULT 'general' CHECK (practice_area IN ('general', 'civil', 'criminal', "
           "'administrative', 'non_litigation'))"},
    Column{"source_dir", "TEXT"},
    Column{"filing_dir", "TEXT"},
    Column{"local_mirror_dir", "TEXT"},
    Column{"mirror_synced_at", "TEXT"},
    Column{"client_side",
           "TEXT NOT NULL DEFAULT 'na' CHECK (client_side IN ('na', 'plaintiff', 'defendant', 'claimant', "
           "'respondent', 'defender', 'victim_rep'))"},
    Column{"filing_profile", "TEXT"},
    Column{"party_rules_version", "INTEGER NOT NULL DEFAULT 0"},
    Column{"group_name", "TEXT NOT NULL DEFAULT ''"},
    Column{"trial_stage", "TEXT NOT NULL DEFAULT 'first_instance'", kBackfillTrialStage},
    Column{"trial_stage_source", "TEXT NOT NULL DEFAULT 'auto'"},
    Column{"case_number_source", "TEXT NOT NULL DEFAULT 'auto'"},
    Column{"practice_area_source", "TEXT NOT NULL DEFAULT 'auto'"},
    Column{"client_party_role", "TEXT NOT NULL DEFAULT ''", kBackfillClientPartyRole},
    Column{"custom_hotwords_json", "TEXT NOT NULL DEFAULT '[]'"},
};

// Rows stored before the addition read as an empty string, but without NOT NULL a writer can still
// store NULL, so readers of these columns may meet both.
constexpr std::string_view kDocText = "TEXT DEFAULT ''";
// None of these has a backfill or depends on another, so their order is free and older documents
// simply start with the defaults.
constexpr std::array kDocumentColumns = {
    Column{"submitting_party", kDocText},      Column{"party_reason", kDocText},
    Column{"material_role", kDocText},         Column{"evidence_no", kDocText},
    Column{"bundle_parent", kDocText},         Column{"pinned_folder_key", kDocText},
    Column{"semantic_summary", kDocText},      Column{"proof_purpose", kDocText},
    Column{"semantic_group", kDocText},        Column{"canonical_title", kDocText},
    Column{"parent_doc_id", kDocText},         Column{"content_simhash", kDocText},
    Column{"semantic_rel_kind", kDocText},     Column{"semantic_rel_target_id", kDocText},
    Column{"semantic_diff_note", kDocText},    Column{"semantic_updated_at", kDocText},
    Column{"semantic_order", "INTEGER DEFAULT 0"},
    Column{"entity_scope_status", "TEXT DEFAULT 'auto'"},
    Column{"pending_entity_count", "INTEGER DEFAULT 0"},
    Column{"pending_entity_preview", "TEXT DEFAULT '[]'"},
};

// The two flags are NOT NULL and limited to 0 and 1, and their default 0 satisfies the CHECK for
// persons already stored. The two roles have no default and stay NULL until something sets them.
constexpr std::array kPersonColumns = {
    Column{"is_our_client", "INTEGER NOT NULL DEFAULT 0 CHECK (is_our_client IN (0, 1))"},
    Column{"role_locked", "INTEGER NOT NULL DEFAULT 0 CHECK (role_locked IN (0, 1))"},
    Column{"counterclaim_role", "TEXT"},
    Column{"appellate_role", "TEXT"},
};

constexpr std::array kPageColumns = {
    Column{"reading_direction", "TEXT NOT NULL DEFAULT 'ltr'"},
};

// An empty string means the origin is not known. The evidence fill relies on that mark: it turns
// '' into NULL and falls back to the stored relative path.
constexpr std::array kRawFileColumns = {
    Column{"origin_path", "TEXT NOT NULL DEFAULT ''"},
};

// Adds each listed column the table lacks, in order, with its backfill.
template <std::size_t N>
Status migrate_columns(Connection& conn, std::string_view table, const std::array<Column, N>& list) {
  // For a table that does not exist SQLite returns no rows here rather than an error, so the set
  // is empty and the first ALTER TABLE below is what fails. Callers with an optional table must
  // check for it beforehand, as the raw file step does.
  auto columns = table_columns(conn, table);
  if (!columns) return std::unexpected("读取 " + std::string(table) + " 表结构失败: " + columns.error());
  for (const Column& c : list) {
    // SQLite has no ADD COLUMN IF NOT EXISTS and rejects a duplicate name, so this test is what
    // makes a second run harmless. The set is not refreshed inside the loop, so a list must not
    // name a column twice.
    if (has_column(*columns, c.name)) continue;
    std::string sql = "ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(c.name) + " " +
                      std::string(c.definition);
    // A failure stops the list here. Outside a transaction the columns added before it remain, and
    // the next run skips them and resumes at the one that failed.
    if (auto r = conn.exec(sql); !r)
      return std::unexpected("迁移 " + std::string(table) + "." + std::string(c.name) + " 列失败: " + r.error());
    // Reached only in the run that added the column, so values edited later are not overwritten.
    // If the statement fails, the rows keep the column's default.
    if (!c.backfill.empty()) (void)conn.exec(c.backfill);
  }
  return {};
}

// The comparison is exact, unlike that of has_column, so names must be spelled as in the CREATE
// statements. An empty list gives false.
bool any_missing(const std::set<std::string>& tables, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (!tables.contains(std::string(n))) return true;
  return false;
}

// The names of the vault's tables, indexes and triggers.
Result<std::set<std::string>> schema_names(Connection& conn) {
  // All three kinds share one set, which lets a step ask for a table, an index and a trigger in
  // the same call. The set is a snapshot: objects created later in the run do not appear in it.
  auto st = conn.prepare("SELECT name FROM sqlite_master WHERE type IN ('table', 'index', 'trigger')");
  if (!st) return std::unexpected(st.error());
  std::set<std::string> names;
  while (true) {
    // A step has three outcomes: an error, false when the rows are used up, and true for a row to
    // read. The error test must come first, because only a successful result holds the flag.
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (!st->is_null(0)) names.insert(st->get<std::string>(0));
  }
  return names;
}

// The raw files' origin, added with the fill of the rows stored before it in
// one transaction, so that no row is left unfilled by an interruption.
Status migrate_raw_file_origins(Connection& conn, const std::set<std::string>& names, const fs::path& db_path,
                                const fs::path& vault_root) {
  if (!names.contains("raw_files")) return {};
  auto columns = table_columns(conn, "raw_files");
  if (!columns) return std::unexpected("读取 raw_files 表结构失败: " + columns.error());
  // The column's presence is the mark that the fill was done as well, which holds because both are
  // committed together below.
  if (has_column(*columns, "origin_path")) return {};
  // An immediate transaction takes the write lock at its start instead of at the first write. The
  // call after it reads the columns again under that lock, so a column added by another connection
  // in between is not added twice.
  auto tx = Transaction::immediate(conn);
  if (!tx) return std::unexpected("迁移 raw_files.origin_path 列失败: " + tx.error());
  if (auto r = migrate_columns(conn, "raw_files", kRawFileColumns); !r) return r;
  // Must stand between the addition and the commit: it needs the new column, and committing
  // earlier would let the column exist with its old rows unfilled, which the test above would then
  // take for finished.
  fill_origin_paths(conn, db_path, vault_root);
  if (auto r = tx->commit(); !r) return std::unexpected("迁移 raw_files.origin_path 列失败: " + r.error());
  return {};
}

// The evidence files, made and filled from the raw files in one transaction
// (a vault whose raw files or documents lack the columns read gets the
// table alone).
Status migrate_evidence_files(Connection& conn, const std::set<std::string>& names) {
  // The table's presence alone decides, so the fill from raw files happens once, in the run that
  // creates the table, and entries deleted later do not come back.
  if (names.contains("evidence_files")) return {};
  // False both when the columns cannot be read and when the table does not exist, since an absent
  // table yields an empty set.
  const auto all_columns = [&](std::string_view table, std::initializer_list<std::string_view> wanted) {
    auto columns = table_columns(conn, table);
    return columns && std::ranges::all_of(wanted, [&](std::string_view c) { return has_column(*columns, c); });
  };
  // The raw file columns are read live because origin_path may have been added a moment ago in
  // this same run. The cases table is required since the fill selects only rows whose case exists:
  // OR IGNORE passes over duplicate keys but not over foreign key violations.
  const bool fill = names.contains("cases") &&
                    all_columns("raw_files", {"case_id", "file_rel_path", "file_hash", "origin_path"}) &&
                    all_columns("documents", {"case_id", "raw_file_id"});
  auto tx = Transaction::immediate(conn);
  if (!tx) return std::unexpected("迁移 evidence_files 表失败: " + tx.error());
  if (auto r = conn.exec(kEvidenceFiles); !r) return std::unexpected("迁移 evidence_files 表失败: " + r.error());
  // A raw file with an empty origin and the relative path 'raw/a.pdf' is entered under
  // 'raw/a.pdf', and a NULL hash becomes ''. When two raw files of a case share an origin, the row
  // order makes the earlier one win and the later one is ignored.
  if (fill)
    if (auto r = conn.exec(kEvidenceFilesFromRawFiles); !r)
      return std::unexpected("迁移 evidence_files 表失败: " + r.error());
  if (auto r = tx->commit(); !r) return std::unexpected("迁移 evidence_files 表失败: " + r.error());
  return {};
}

// Runs the statements in one write transaction.
Status record_batch(Connection& conn, std::initializer_list<std::string_view> statements) {
  auto tx = Transaction::immediate(conn);
  if (!tx) return std::unexpected("迁移规则抽取记录失败: " + tx.error());
  // The statements run in the order given, and one view may hold several of them. A failure
  // returns before the commit, so callers can count on either the whole list or nothing.
  for (auto sql : statements)
    if (auto r = conn.exec(sql); !r) return std::unexpected("迁移规则抽取记录失败: " + r.error());
  if (auto r = tx->commit(); !r) return std::unexpected("迁移规则抽取记录失败: " + r.error());
  return {};
}

// The record batch, in one transaction, when one of its objects is missing
// and the engine's tables it builds on are there (without them the engine
// runs its rules over every document and keeps no record).
Status migrate_rules_record(Connection& conn, const std::set<std::string>& names) {
  // One missing object is enough to run the entire batch, including the version raise. If only
  // idx_events_doc was dropped, it is made again, the other objects stay as they are, and a
  // document at version 3 moves to 4, so its record must be made anew.
  if (!any_missing(names, {"doc_text_versions", "rules_doc_records", "rules_doc_parties",
                           "idx_rules_doc_parties_key", "blocks_version_after_insert",
                           "blocks_version_after_delete", "blocks_version_after_update", "idx_events_doc",
                           "idx_finance_doc", "idx_stamps_doc"}) ||
      any_missing(names, {"blocks", "entities_events", "entities_finance", "entities_stamps"}))
    return {};
  auto blocks = table_columns(conn, "blocks");
  if (!blocks) return std::unexpected("读取 blocks 表结构失败: " + blocks.error());
  // The update trigger watches exactly these six columns. A blocks table without one of them
  // counts as success with nothing created, not as an error.
  for (auto c : {"id", "case_id", "doc_id", "page_id", "block_index", "content_text"})
    if (!has_column(*blocks, c)) return {};
  // kRulesRecord must come first because it creates doc_text_versions, which the last statement
  // writes. That statement gives a document without an entry version 1 and raises an existing one
  // by 1.
  return record_batch(conn, {kRulesRecord, kRulesDerived, kRulesRecordVersions});
}

// The rows of `sql` as one text, NULL written as "-".
Result<std::string> rows_text(Connection& conn, const std::string& sql) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  std::string out;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // Each value ends with a bar and each row with a semicolon. A column row of case_id, TEXT, 1,
    // NULL, 1 becomes "case_id|TEXT|1|-|1|;", so a default of NULL and an empty text remain
    // distinct.
    for (int i = 0; i < st->column_count(); ++i) out += (st->is_null(i) ? "-" : st->get<std::string>(i)) + "|";
    out += ";";
  }
  return out;
}

// The derived tables as SQLite reads them: columns (name, type, NOT NULL,
// default, key place), row ids or none, foreign keys and the columns of
// every index. Empty parts for a table that is not there.
Result<std::string> derived_shape(Connection& conn) {
  std::string shape;
  for (const std::string table : {"rules_doc_records", "rules_doc_parties"}) {
    const std::string arg = "('" + table + "')";
    for (const std::string& sql :
         {"SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info" + arg + " ORDER BY cid",
          "SELECT wr FROM pragma_table_list" + arg + " WHERE schema = 'main'",
          "SELECT \"table\", \"from\", \"to\", on_update, on_delete FROM pragma_foreign_key_list" + arg +
              " ORDER BY id, seq",
          "SELECT l.name, l.\"unique\", i.name FROM pragma_index_list" + arg +
              " l, pragma_index_info(l.name) i ORDER BY l.name, i.seqno"}) {
      auto part = rows_text(conn, sql);
      if (!part) return part;
      // The slash is added even for an empty part, so each table always yields four parts and a
      // missing table cannot make later parts line up with the wrong ones.
      shape += *part + "/";
    }
  }
  return shape;
}

// A derived table altered by hand (a column dropped, an index made again
// without one) or left by an older layout is dropped and made again; every
// document gets a new text version, so the next extraction reads them all.
Status assure_rules_derived(Connection& conn) {
  // Asked of the database rather than the snapshot, since the step before may just have created
  // both tables. With only one of them present the check goes on, and the shapes then differ.
  auto present = conn.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN ('rules_doc_records', 'rules_doc_parties')");
  if (!present) return std::unexpected("迁移规则抽取记录失败: " + present.error());
  if (present->value_or(0) == 0) return {};  // a vault without the record
  // The expected shape comes from running kRulesDerived in an empty in-memory database, so both
  // sides are described by the same SQLite library and spacing in the stored SQL plays no part.
  // The parent table cases need not exist there, because SQLite does not look for it when a table
  // is created. Editing kRulesDerived is therefore enough to have older vaults rebuilt.
  auto reference = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!reference) return std::unexpected("迁移规则抽取记录失败: " + reference.error());
  if (auto r = reference->exec(kRulesDerived); !r) return std::unexpected("迁移规则抽取记录失败: " + r.error());
  auto want = derived_shape(*reference), have = derived_shape(conn);
  if (!want || !have) return std::unexpected("迁移规则抽取记录失败: " + (want ? have.error() : want.error()));
  // The usual outcome, reached without taking the write lock.
  if (*want == *have) return {};
  // The parties go first because they refer to the records. Dropping, recreating and raising the
  // versions share one transaction, so the emptied tables cannot be committed without the new
  // versions that cause them to be filled again.
  return record_batch(conn, {"DROP TABLE IF EXISTS rules_doc_parties; DROP TABLE IF EXISTS rules_doc_records;",
                             kRulesDerived, kRulesRecordVersions});
}

}  // namespace

// Stands outside the unnamed namespace, unlike the other batches, and so has external linkage. The
// kinds in its CHECK bind only tables created from this text; an existing table does not learn a
// kind added here.
const std::string_view kCaseDeliverablesTable = R"sql(
CREATE TABLE IF NOT EXISTS case_deliverables (
    id TEXT PRIMARY KEY,
    case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
    doc_kind TEXT NOT NULL CHECK (doc_kind IN ('complaint', 'defense', 'evidence_catalog', 'cross_exam', 'attorney_opinion', 'trial_outline', 'lawyer_letter', 'legal_opinion')),
    title TEXT NOT NULL,
    stance TEXT NOT NULL DEFAULT 'plaintiff',
    client_party TEXT,
    opposing_party TEXT,
    court_stage TEXT NOT NULL DEFAULT 'first_instance',
    strategy_note TEXT,
    outline_json TEXT,
    content_markdown TEXT NOT NULL DEFAULT '',
    table_rows_json TEXT,
    lint_json TEXT,
    status TEXT NOT NULL DEFAULT 'outline' CHECK (status IN ('outline', 'draft', 'final')),
    model_id TEXT,
    total_tokens INTEGER DEFAULT 0,
    version_no INTEGER NOT NULL DEFAULT 1,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
)sql";

Result<std::set<std::string>> table_columns(Connection& conn, std::string_view table) {
  auto st = conn.prepare("PRAGMA table_info(" + std::string(table) + ")");
  if (!st) return std::unexpected(st.error());
  std::set<std::string> names;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // Column 0 of table_info is the position and column 1 the name.
    names.insert(st->get<std::string>(1));
  }
  return names;
}

// SQLite treats column names as equal whatever their ASCII letter case, so a stored "Origin_Path"
// has to count as origin_path; otherwise the addition would be tried and rejected as a duplicate.
bool has_column(const std::set<std::string>& columns, std::string_view name) {
  const std::string wanted = util::ascii_lower(name);
  for (const auto& c : columns)
    if (util::ascii_lower(c) == wanted) return true;
  return false;
}

// The tables cases, documents, entities_persons and pages must exist already, because their column
// steps fail without them, while raw_files may be absent. The two paths serve only the filling of
// raw file origins.
Status run_app_migrations(Connection& conn, const fs::path& db_path, const fs::path& vault_root) {
  auto tables = schema_names(conn);
  if (!tables) return std::unexpected("读取数据库表列表失败: " + tables.error());

  // The list includes case_deliverables although its text is separate, and the loop order puts
  // that table before its index. An index dropped by hand returns only when one of these four
  // tables is missing too.
  if (any_missing(*tables, {"case_anomalies", "block_vectors", "case_redaction_entries", "case_deliverables"}))
    for (auto sql : {kBatchA, kCaseDeliverablesTable, kDeliverablesIndex})
      if (auto r = conn.exec(sql); !r) return std::unexpected("增量迁移失败: " + r.error());
  if (auto r = migrate_columns(conn, "cases", kCaseColumns); !r) return r;

  if (any_missing(*tables, {"case_groups", "page_block_translations", "case_ignored_files"}))
    if (auto r = conn.exec(kBatchB); !r)
      return std::unexpected("迁移 case_groups / page_block_translations 表失败: " + r.error());
  if (auto r = migrate_columns(conn, "documents", kDocumentColumns); !r) return r;

  if (any_missing(*tables, {"case_semantic_plans"}))
    if (auto r = conn.exec(kBatchC); !r) return std::unexpected("迁移 case_semantic_plans 表失败: " + r.error());
  if (auto r = migrate_columns(conn, "entities_persons", kPersonColumns); !r) return r;
  if (auto r = migrate_columns(conn, "pages", kPageColumns); !r) return r;
  if (auto r = migrate_raw_file_origins(conn, *tables, db_path, vault_root); !r) return r;
  // Has to follow the origin step: without origin_path the fill is left out, the table is still
  // created, and its presence keeps later runs from filling it.
  if (auto r = migrate_evidence_files(conn, *tables); !r) return r;
  if (auto r = migrate_rules_record(conn, *tables); !r) return r;
  // Runs last and on every call, since a changed layout cannot be seen from names alone; the step
  // before it checks only that the objects exist.
  return assure_rules_derived(conn);
}

}  // namespace db
