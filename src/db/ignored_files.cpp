/*
 * Keeps a case's list of files to be ignored and answers which fingerprints, paths and sizes the
 * case already knows. Incoming items are first cleaned and given a fingerprint, then stored under
 * case and fingerprint; both changing calls finish by reading the list again on a new connection.
 * The lookups return sets for membership tests, with fingerprints in lower case so that ignored
 * and ingested ones can be compared directly.
 */
#include "db/ignored_files.h"

#include <sys/stat.h>

#include "db/files.h"
#include "db/vault.h"
#include "util/text.h"

namespace db {

namespace fs = std::filesystem;

// An item may come without a fingerprint; prepare_items then works one out from the path.
void read_record(util::RecordReader& r, IgnoreFileInput& in) {
  r.optional_or("file_hash", in.file_hash);
  r.required("file_name", in.file_name);
  r.optional_or("file_path", in.file_path);
}

util::OrderedJson to_json(const IgnoredFileEntry& e) {
  util::OrderedJson j;
  j["case_id"] = e.case_id;
  j["file_hash"] = e.file_hash;
  j["file_name"] = e.file_name;
  j["file_path"] = e.file_path;
  j["created_at"] = e.created_at ? util::OrderedJson(*e.created_at) : util::OrderedJson(nullptr);
  return j;
}

util::OrderedJson to_json(const std::vector<IgnoredFileEntry>& list) {
  util::OrderedJson out = util::OrderedJson::array();
  for (const auto& e : list) out.push_back(to_json(e));
  return out;
}

namespace {

// An item ready to store: hash and name are not empty, while path may be.
struct Prepared {
  std::string hash, name, path;
};

// The fingerprint of an item without one: a "meta_" print for what must not
// be read (missing, cloud-only, larger than the limit), else the content.
std::string fingerprint_of_path(const std::string& path) {
  struct stat st {};
  // A missing path is printed with size 0 and time 0, so its print depends on the path alone and
  // comes out the same next time. The tests run before any read, because opening a cloud-only file
  // could start a download.
  if (::lstat(path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) > kIgnoreHashLimit ||
      is_cloud_placeholder_path(path))
    return meta_fingerprint_for_path(path);
  // A file that passed the tests can still fail to open, for example for lack of permission; it
  // then gets the metadata print instead of being dropped.
  if (auto digest = sha256_file_hex(path)) return *digest;
  return meta_fingerprint_for_path(path);
}

// The last component of a path, a trailing separator not counting as one.
std::string last_component(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The loop above has turned "/a/b/" into "/a/b", which gives "b" here; without it the file name
  // would be empty.
  std::string name = fs::path(path).filename().native();
  if (name == "/" || name == "." || name == ".." || !util::is_valid_utf8(name)) return {};
  return name;
}

std::vector<Prepared> prepare_items(const std::vector<IgnoreFileInput>& items) {
  std::vector<Prepared> out;
  for (const auto& item : items) {
    Prepared p;
    p.path = util::trim(item.file_path);
    // A fingerprint that was given wins, and the file is then not touched. Lower case makes "AB12"
    // and "ab12" one key.
    p.hash = util::ascii_lower(util::trim(item.file_hash));
    if (p.hash.empty() && !p.path.empty()) p.hash = fingerprint_of_path(p.path);
    // Only an item with neither fingerprint nor path gets here, since fingerprint_of_path does not
    // return an empty text. It is skipped without an error.
    if (p.hash.empty()) continue;
    p.name = util::trim(item.file_name);
    if (p.name.empty()) p.name = last_component(p.path);
    // Last resort, for example for an item with a fingerprint but no name and no path.
    if (p.name.empty()) p.name = "ignored_file";
    out.push_back(std::move(p));
  }
  return out;
}

// Collects the non-empty texts of the first column; unreadable rows skipped.
template <class F>
void each_text(Statement& st, F&& f) {
  while (true) {
    auto row = st.step();
    // A read error ends the walk like the last row does, so callers keep what was collected up to
    // then.
    if (!row || !*row) return;
    if (st.column_type(0) == SQLITE_NULL) continue;
    f(st.get<std::string>(0));
  }
}

}  // namespace

Result<std::vector<IgnoredFileEntry>> ignore_case_files(const fs::path& db_path, const std::string& case_id,
                                                        const std::vector<IgnoreFileInput>& items) {
  // Hashing first: the write lock is taken only for the inserts.
  const auto prepared = prepare_items(items);
  {
    // The block closes this connection and ends its transaction before the list is read through
    // another one.
    auto conn = open_conn(db_path);
    if (!conn) return std::unexpected(conn.error());
    auto tx = Transaction::immediate(*conn);
    if (!tx) return std::unexpected(tx.error());
    for (const auto& p : prepared) {
      // The conflict clause needs a unique key on case and fingerprint. Ignoring a file again
      // refreshes its name, path and time, which moves it to the front of the list; when one call
      // holds the same fingerprint twice, the later item wins.
      auto r = conn->execute(
          "INSERT INTO case_ignored_files (case_id, file_hash, file_name, file_path, created_at) "
          "VALUES (?1, ?2, ?3, ?4, CURRENT_TIMESTAMP) ON CONFLICT(case_id, file_hash) DO UPDATE SET "
          "file_name = excluded.file_name, file_path = excluded.file_path, created_at = CURRENT_TIMESTAMP",
          case_id, p.hash, p.name, p.path);
      // One failed insert returns before the commit, so the items stored before it do not stay
      // either.
      if (!r) return std::unexpected("记录永久忽略文件失败: " + r.error());
    }
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  }
  return list_case_ignored_files(db_path, case_id);
}

Result<std::vector<IgnoredFileEntry>> unignore_case_file(const fs::path& db_path, const std::string& case_id,
                                                         const std::string& file_hash) {
  {
    auto conn = open_conn(db_path);
    if (!conn) return std::unexpected(conn.error());
    // The stored side is lowered too, so a row written in capitals is still found. Removing an
    // unknown fingerprint deletes nothing and is no error: the caller gets the unchanged list.
    auto r = conn->execute("DELETE FROM case_ignored_files WHERE case_id = ?1 AND LOWER(file_hash) = ?2", case_id,
                           util::ascii_lower(util::trim(file_hash)));
    if (!r) return std::unexpected("取消忽略文件失败: " + r.error());
  }
  return list_case_ignored_files(db_path, case_id);
}

Result<std::vector<IgnoredFileEntry>> list_case_ignored_files(const fs::path& db_path, const std::string& case_id) {
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  // CURRENT_TIMESTAMP counts whole seconds, so files ignored together usually share a time and are
  // then ordered by name.
  auto st = conn->prepare(
      "SELECT case_id, file_hash, file_name, COALESCE(file_path, '') AS file_path, created_at "
      "FROM case_ignored_files WHERE case_id = ?1 ORDER BY created_at DESC, file_name ASC");
  // A statement that cannot be prepared counts as an empty list, whereas a failure while reading
  // rows below is reported.
  if (!st) return std::vector<IgnoredFileEntry>{};
  st->bind(1, case_id);
  std::vector<IgnoredFileEntry> out;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // Columns are read by position, so the SELECT and this list must keep the same order. Its
    // COALESCE lets the path be read as plain text even where NULL is stored.
    out.push_back({st->get<std::string>(0), st->get<std::string>(1), st->get<std::string>(2),
                   st->get<std::string>(3), st->get<std::optional<std::string>>(4)});
  }
  return out;
}

// Puts both spellings of a path in the set: for "/link/x" that leads to "/real/x" both are
// present, and a caller may test either. A file that is gone has no canonical path and is listed
// as stored. A failure gives an empty set, as the return type has no room for an error.
std::set<std::string> list_case_ignored_paths(const fs::path& db_path, const std::string& case_id) {
  std::set<std::string> out;
  auto conn = open_conn(db_path);
  if (!conn) return out;
  auto st = conn->query(
      "SELECT file_path FROM case_ignored_files WHERE case_id = ?1 AND file_path IS NOT NULL AND file_path != ''",
      case_id);
  if (!st) return out;
  each_text(*st, [&](const std::string& raw) {
    std::string p = util::trim(raw);
    if (p.empty()) return;
    out.insert(p);
    std::error_code ec;
    auto canonical = fs::canonical(p, ec);
    if (!ec) out.insert(canonical.native());
  });
  return out;
}

Result<std::set<std::string>> list_case_ignored_hashes(const fs::path& db_path, const std::string& case_id) {
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  std::set<std::string> out;
  auto st = conn->query(
      "SELECT file_hash FROM case_ignored_files WHERE case_id = ?1 AND file_hash IS NOT NULL AND file_hash != ''",
      case_id);
  // Here a failed query means nothing is ignored; list_case_ingested_hashes reports the same
  // failure as an error.
  if (!st) return out;
  each_text(*st, [&](const std::string& h) { out.insert(util::ascii_lower(h)); });
  return out;
}

Result<std::set<std::string>> list_case_ingested_hashes(const fs::path& db_path, const std::string& case_id) {
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto st = conn->query(
      "SELECT file_hash FROM raw_files WHERE case_id = ?1 AND file_hash IS NOT NULL AND file_hash != ''", case_id);
  if (!st) return std::unexpected(st.error());
  std::set<std::string> out;
  each_text(*st, [&](const std::string& h) { out.insert(util::ascii_lower(h)); });
  return out;
}

IngestedSizes list_case_ingested_sizes(const fs::path& db_path, const std::string& case_id) {
  IngestedSizes out;
  auto conn = open_conn(db_path);
  if (!conn) return out;
  // The condition is the one list_case_ingested_hashes uses, so sizes and fingerprints describe
  // the same rows.
  auto st = conn->query(
      "SELECT file_size FROM raw_files WHERE case_id = ?1 AND file_hash IS NOT NULL AND file_hash != ''", case_id);
  if (!st) return out;
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    auto size = st->get<std::optional<std::int64_t>>(0);
    // NULL, 0 and negative sizes set the flag instead of entering the set; rows with 1200, NULL
    // and 0 give {1200} and the flag. The test also keeps a negative number from turning into a
    // huge one in the cast.
    if (size && *size > 0) out.sizes.insert(static_cast<std::uint64_t>(*size));
    else out.some_size_unknown = true;
  }
  return out;
}

}  // namespace db
