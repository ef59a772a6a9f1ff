// The check of a database path chosen from outside before it becomes the
// vault: schema assurance would add its tables to any SQLite file and switch
// it to WAL.
#include <system_error>

#include "db/vault.h"
#include "util/text.h"

namespace db {

namespace fs = std::filesystem;

namespace {

// A URI naming `path` (absolute), every byte outside the unreserved set and
// '/' percent-encoded.
std::string file_uri(const fs::path& path) { return "file:" + util::percent_encoded(path.native(), "/"); }

// True when the file is a SQLite database with a `cases` table. Without a
// -wal file beside it the main file holds everything, so it is read as
// immutable: no lock, nothing created. With one (a vault in use) it is read
// through that log, read-only.
bool holds_cases_table(const fs::path& path) {
  std::error_code ec;
  const bool has_wal = fs::exists(path.native() + "-wal", ec);
  const std::string uri = file_uri(path) + (has_wal ? "?mode=ro" : "?mode=ro&immutable=1");
  auto conn = Connection::open(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn) return false;
  auto n = conn->query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='cases'");
  return n && n->value_or(0) > 0;
}

}  // namespace

Status check_vault_path(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (st.type() == fs::file_type::not_found) return {};
  // Reading it opens its -journal and -wal files too.
  if (auto r = check_companion_files(path); !r) return r;
  const bool ok = !ec && st.type() == fs::file_type::regular &&
                  (fs::file_size(path, ec) == 0 || (!ec && holds_cases_table(path)));
  if (!ok) return std::unexpected("数据库路径不是泰索林案件库: " + path.string());
  return {};
}

}  // namespace db
