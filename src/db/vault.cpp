/*
 * Opens the vault database with private files and brings its schema up to date, at most once per
 * path in the usual case. ensure_schema_once looks the path up in a process-wide set and, if it is
 * not there, hands over to ensure_schema, which opens a connection, creates or migrates the
 * tables, runs the repair passes and records the path. open_conn prepares the folder and file and
 * checks the companion files before SQLite touches them. protect_vault_storage stands apart and
 * tightens what is already on disk.
 */
#include "db/vault.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "db/migrations.h"
#include "db/repair.h"
#include "util/private_paths.h"
#include "util/text.h"

namespace db {
namespace fs = std::filesystem;

namespace {

// With NOMUTEX SQLite does not serialise calls on a connection, so two threads must not use one at
// the same time.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr std::chrono::seconds kBusyTimeout{60};
// foreign_keys and synchronous last only as long as the connection and must be set at each
// opening; WAL mode is stored in the database file.
constexpr std::string_view kPragmas =
    "PRAGMA foreign_keys = ON;\n"
    "         PRAGMA journal_mode = WAL;\n"
    "         PRAGMA synchronous = NORMAL;";

// The file's whole content as UTF-8 text, or the error's text.
Result<std::string> read_utf8_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::ostringstream ss;
  ss << f.rdbuf();
  // An empty file is no error: it sets failbit on ss and leaves f without badbit, so the result is
  // empty text.
  if (f.bad()) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::string text = ss.str();
  if (!util::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

// Best effort: if the path cannot be resolved or the set is broken, nothing is recorded and a
// later ensure_schema_once does the full work again.
void record_assured(const fs::path& db_path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(db_path, ec);
  if (ec) return;
  auto& set = ensured_db_paths_set();
  if (set.broken()) return;
  set.lock_ignoring_broken()->insert(canonical.native());
}

// False for SQLite's special names: an in-memory database, a URI.
bool names_plain_file(const fs::path& db_path) {
  const std::string& name = db_path.native();
  return !name.empty() && name != ":memory:" && !name.starts_with("file:");
}

// Appended to the whole file name: "vault.db" gives "vault.db-wal".
constexpr const char* kCompanions[] = {"-journal", "-wal", "-shm"};

}  // namespace

Status check_companion_files(const fs::path& db_path) {
  if (!names_plain_file(db_path)) return {};
  for (const char* suffix : kCompanions) {
    const std::string p = db_path.native() + suffix;
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link is refused as not regular even when it
    // leads to a regular file.
    if (::lstat(p.c_str(), &st) != 0) continue;  // none there (anything else: SQLite's to report)
    if (!S_ISREG(st.st_mode)) return std::unexpected("打开数据库失败: " + p + " 不是普通文件");
    if (st.st_nlink != 1)
      return std::unexpected("打开数据库失败: " + p + " 另有 " + std::to_string(st.st_nlink - 1) + " 个文件名（硬链接）");
  }
  return {};
}

fs::path vault_runs_folder(const fs::path& db_path, const fs::path& vault_root) {
  return (db_path.has_parent_path() ? db_path.parent_path() : vault_root) / "runs";
}

void protect_vault_storage(const fs::path& vault_root, const fs::path& db_path) {
  util::keep_private_dir(vault_root / "out");
  // Under `out` every level is walked without following a link; elsewhere
  // only the name itself, inside the folder the database path names.
  const fs::path out = (vault_root / "out").lexically_normal();
  auto keep = [&](const fs::path& p, util::PrivateKind kind) {
    // Compared as text. With out "/v/out", "/v/out/runs" gives "runs" and is walked from
    // vault_root; "/d/runs" gives "../../d/runs" and is handled from its own parent.
    const fs::path below = p.lexically_normal().lexically_relative(out);
    if (!below.empty() && *below.begin() != ".." && below != ".")
      util::keep_private(vault_root, "out" / below, kind);
    else
      util::keep_private(p.parent_path(), p.filename(), kind);
  };
  // Comes before the test for special names, so the runs folder is covered even when the database
  // is in memory.
  keep(vault_runs_folder(db_path, vault_root), util::PrivateKind::Folder);
  if (!names_plain_file(db_path)) return;
  keep(db_path, util::PrivateKind::File);
  if (struct stat st {}; ::lstat(db_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1)
    std::fprintf(stderr, "tessorin: %s has %ju names; it is kept readable by its owner alone\n", db_path.c_str(),
                 static_cast<std::uintmax_t>(st.st_nlink));
  // A companion with another name is someone's file: open_conn refuses it.
  for (const char* suffix : kCompanions) keep(db_path.native() + suffix, util::PrivateKind::SoleFile);
}

util::Guarded<std::set<std::string>>& ensured_db_paths_set() {
  // Built on the first call and shared by record_assured and ensure_schema_once.
  static util::Guarded<std::set<std::string>> paths;
  return paths;
}

Result<Connection> open_conn(const fs::path& db_path) {
  if (fs::path parent = db_path.parent_path(); !parent.empty()) {
    auto made = util::create_private_dirs(parent);
    if (!made) return std::unexpected("创建数据库目录失败: " + made.error());
  }
  // Private from its first byte; a failure here is SQLite's to report.
  if (names_plain_file(db_path)) (void)util::create_private_file(db_path);
  if (auto r = check_companion_files(db_path); !r) return std::unexpected(r.error());
  auto conn = Connection::open(db_path.native(), kOpenFlags);
  if (!conn) return std::unexpected("打开数据库失败: " + conn.error());
  if (auto r = conn->set_busy_timeout(kBusyTimeout); !r) return std::unexpected(r.error());
  if (auto r = conn->exec(kPragmas); !r) return std::unexpected("初始化 SQLite PRAGMA 失败: " + r.error());
  return conn;
}

Status ensure_schema(const fs::path& db_path, const fs::path& vault_root) {
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());

  auto has_cases = conn->query_value<std::int64_t>(
      "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='cases'");
  if (!has_cases) return std::unexpected(has_cases.error());

  // The cases table tells an existing vault from a new one. One call runs either schema.sql or the
  // migrations, not both.
  if (has_cases->value_or(0) == 0) {
    const fs::path schema_file = vault_root / "core" / "schema.sql";
    auto sql = read_utf8_file(schema_file);
    if (!sql) return std::unexpected("读取 schema.sql 失败 (" + schema_file.string() + "): " + sql.error());
    if (auto r = conn->exec(*sql); !r) return std::unexpected("初始化数据库 Schema 失败: " + r.error());
  } else if (auto r = run_app_migrations(*conn, db_path, vault_root); !r) {
    return r;
  }

  run_repair_passes(*conn, db_path, vault_root);
  // Recorded last, so a failure in an earlier step leaves the path unknown and the next
  // ensure_schema_once tries again.
  record_assured(db_path);
  return {};
}

Status ensure_schema_once(const fs::path& db_path, const fs::path& vault_root) {
  struct stat st {};
  // A recorded path is not enough: if the file was deleted or replaced by an empty one, its size
  // is below 4096 and the schema is built again.
  if (::stat(db_path.c_str(), &st) == 0 && st.st_size > 4095) {
    std::error_code ec;
    fs::path canonical = fs::canonical(db_path, ec);
    if (ec) canonical = db_path;
    auto& set = ensured_db_paths_set();
    if (!set.broken()) {
      // The lock is held for the lookup alone, not during the schema work that may follow.
      bool known = set.lock_ignoring_broken()->contains(canonical.native());
      if (known) return {};
    }
  }
  return ensure_schema(db_path, vault_root);
}

}  // namespace db
