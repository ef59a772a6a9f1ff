// The vault database: how every connection is opened and how a database is
// brought to the current schema.
//
// There is no pool: each operation opens its own connection with open_conn,
// uses it on its own thread and drops it when it returns. Command bodies that
// need the current schema call ensure_schema_once first.
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "db/sqlite.h"
#include "util/guarded.h"

namespace db {

// Opens the vault read-write (created when missing, URI names allowed, no
// per-connection mutex), sets a 60-second busy time-out and turns on foreign
// keys, WAL and synchronous NORMAL. Creates the missing parent folders (0700)
// and a missing database file (0600) first; SQLite gives its -wal, -shm and
// -journal files the database file's mode.
// Refuses, before SQLite is asked, a -journal, -wal or -shm file beside the
// database that is not a regular file with one name (check_companion_files).
// Failure: "创建数据库目录失败: …", "打开数据库失败: …", the bare SQLite text
// (time-out) or "初始化 SQLite PRAGMA 失败: …".
Result<Connection> open_conn(const std::filesystem::path& db_path);

// SQLite reads a -journal, -wal or -shm file beside the database, writes it
// and truncates it: one that is a FIFO would hang the opening, one that is
// another name of a user's file would be overwritten. Success when each that
// exists is a regular file with one name (or the path is no plain file name);
// else "打开数据库失败: {companion} 不是普通文件" or "… 另有 N 个文件名（硬链接）".
Status check_companion_files(const std::filesystem::path& db_path);

// The folder of the import run folders: "runs" beside the database file (in
// the data root when the path names no folder).
std::filesystem::path vault_runs_folder(const std::filesystem::path& db_path, const std::filesystem::path& vault_root);

// At start-up: the data root's `out` folder (created when missing) and an
// existing runs folder beside the vault lose the group's and others' rights, and
// so do the database and its -wal, -shm and -journal files wherever they
// are: the database whatever its number of names (one line on standard error
// when it has more than one), a companion file only when it has one name.
// Nothing inside those folders is walked and no other folder, such as
// the one a database path outside `out` names, is changed. A symbolic link
// at any of these, or at a level of `out` on the way to them, is left as it
// is (named once on standard error). Run before this process opens the
// vault. Never fails.
void protect_vault_storage(const std::filesystem::path& vault_root, const std::filesystem::path& db_path);

// Whether `path` may become the vault database: nothing there yet, an empty
// file, or a SQLite database holding a `cases` table (older vaults too).
// The file is only read, so a refused file keeps its bytes and gets no -wal
// or -shm beside it. Error: "数据库路径不是泰索林案件库: {path}", or the
// refusal of check_companion_files.
Status check_vault_path(const std::filesystem::path& path);

// Brings the database to the current schema on a connection of its own: the
// engine's core/schema.sql under `vault_root` for a database without `cases`;
// otherwise the application's tables and column migrations; then the repair
// passes. Records the canonical path as assured on success. Failure: the
// message of the step that failed; the steps before it stay applied.
Status ensure_schema(const std::filesystem::path& db_path, const std::filesystem::path& vault_root);

// Success at once, touching no database, when the file is at least 4096
// bytes long and its canonical path was assured in this process; otherwise
// runs ensure_schema and returns its result.
Status ensure_schema_once(const std::filesystem::path& db_path, const std::filesystem::path& vault_root);

// The process-wide set of canonical database paths assured so far.
util::Guarded<std::set<std::string>>& ensured_db_paths_set();

}  // namespace db
