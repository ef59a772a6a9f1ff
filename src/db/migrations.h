// The application's own tables and the additive column migrations of the
// engine's base tables.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "db/sqlite.h"

namespace db {

// "CREATE TABLE IF NOT EXISTS case_deliverables (...)": the one definition of
// the deliverables table, run by the migrations and by every deliverable
// operation (which create the table without its index when it is missing).
extern const std::string_view kCaseDeliverablesTable;

// Brings a vault that already has `cases` up to date: the three table
// batches (each only when one of its tables is missing), the column
// migrations of cases, documents, entities_persons and pages, the origin of
// raw files (filled for the rows already stored: db/origin_paths.h, with the
// transcriptions under `vault_root` and the copies beside `db_path`), the
// case's remembered evidence files (each raw file with a document its
// document's first file, when the table is missing), and the rules extraction's record (its tables, triggers and indexes, with a
// new text version for every document, when one of them is missing), in
// that order; then the tables that hold only the extraction's derived rows
// are made again, with a new text version for every document, when their
// shape differs from the current one.
// Stops at the first failure with that step's message; the steps before it
// stay applied, and a later run resumes because every step tests first.
Status run_app_migrations(Connection& conn, const std::filesystem::path& db_path,
                          const std::filesystem::path& vault_root);

// The names of a table's columns (PRAGMA table_info), or the SQLite error.
Result<std::set<std::string>> table_columns(Connection& conn, std::string_view table);

// True when `columns` holds `name`, ASCII letter case ignored (SQLite treats
// column names that differ only in ASCII case as the same column).
bool has_column(const std::set<std::string>& columns, std::string_view name);

}  // namespace db
