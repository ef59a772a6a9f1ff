/*
 * Points the stored paths of a case's raw files at a new folder once the file there proves to be
 * the one ingested. The rows are read into memory, then each path is tried against the old
 * prefixes in order, and the first candidate that passes the content check ends the search for its
 * row. Files on disk are only read; what changes is the path column.
 */
#include "db/raw_file_repoint.h"

#include <sys/stat.h>

#include <optional>

#include "db/case_folders.h"
#include "db/files.h"
#include "db/repair.h"
#include "util/text.h"

namespace db {
namespace fs = std::filesystem;

namespace {

std::string slashes(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

// A stored hash of another length or with upper-case digits counts as no digest, and the check
// falls back to size and old content.
bool is_sha256_hex(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

struct RawRow {
  std::string id, path;
  std::optional<std::string> hash;
  std::optional<std::int64_t> size;
};

// Whether `candidate` holds the file that was ingested for the row: the
// stored digest decides when there is one; otherwise the old file's content
// when it can be read, else a stored non-zero size (0 is the column's
// default, not a measurement).
bool is_ingested_file(const fs::path& candidate, const RawRow& row, const std::optional<fs::path>& old_file) {
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A usable digest settles the matter alone; size and old file are not consulted. A candidate
  // that can't be hashed does not match.
  if (row.hash && is_sha256_hex(*row.hash)) return sha256_file_hex(candidate) == *row.hash;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const bool size_known = row.size && *row.size > 0;
  if (size_known && static_cast<std::uint64_t>(*row.size) != size) return false;
  if (old_file) {
    struct stat old {};
    if (::stat(old_file->c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
      if (static_cast<std::uint64_t>(old.st_size) != size) return false;
      auto a = sha256_file_hex(*old_file);
      // The first hash must have succeeded before the two are compared, or two failed reads could
      // pass as equal.
      return a && a == sha256_file_hex(candidate);
    }
  }
  // Reached when no old file could be compared. A known size has already matched above, so it is
  // enough; an unknown one proves nothing.
  return size_known;
}

// With the root /data, /data/c/a.pdf is stored as "c/a.pdf", while /mnt/a.pdf stays absolute.
std::string stored_text(const fs::path& candidate, const fs::path& data_root) {
  if (path_lies_within(candidate, data_root)) {
    const fs::path rel = comparable_path(candidate).lexically_relative(comparable_path(data_root));
    if (!rel.empty() && rel != ".") return util::from_utf8_lossy(rel.native());
  }
  return util::from_utf8_lossy(candidate.native());
}

Result<std::vector<RawRow>> read_rows(Connection& conn, std::string_view case_id) {
  auto st = conn.query("SELECT id, file_rel_path, file_hash, file_size FROM raw_files WHERE case_id = ?1", case_id);
  if (!st) return std::unexpected(st.error());
  // Collected in full so that the caller's updates don't run while this SELECT is still stepping
  // through the same table.
  std::vector<RawRow> rows;
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_TEXT) continue;
    RawRow r{st->get<std::string>(0), st->get<std::string>(1), std::nullopt, std::nullopt};
    if (st->column_type(2) == SQLITE_TEXT) r.hash = st->get<std::string>(2);
    if (st->column_type(3) == SQLITE_INTEGER) r.size = st->get<std::int64_t>(3);
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace

// The closing slash keeps "/a/case1" from matching "/a/case10/x".
std::string folder_prefix(std::string_view folder_text) {
  std::string s = slashes(folder_text);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s + "/";
}

Result<RepointOutcome> repoint_case_raw_files(Connection& conn, const fs::path& data_root, std::string_view case_id,
                                              const std::vector<RepointPrefix>& prefixes, const fs::path& new_base) {
  RepointOutcome out;
  if (prefixes.empty()) return out;
  auto rows = read_rows(conn, case_id);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    const std::string p = slashes(row.path);
    // Remembers the last candidate that failed the content check. A match under a later prefix
    // clears it, so a row adds at most one path to kept_different.
    std::optional<std::string> different;
    for (const auto& pre : prefixes) {
      if (!p.starts_with(pre.prefix)) continue;
      const std::string rest = p.substr(pre.prefix.size());
      if (rest.empty() || has_parent_component(rest)) continue;
      const fs::path candidate = new_base / rest;
      std::error_code ec;
      if (!fs::is_regular_file(candidate, ec)) continue;
      std::optional<fs::path> old_file;
      if (pre.old_readable) old_file = fs::path(p);
      if (!is_ingested_file(candidate, row, old_file)) {
        different = util::from_utf8_lossy(candidate.native());
        continue;
      }
      (void)conn.execute("UPDATE raw_files SET file_rel_path = ?1 WHERE id = ?2", stored_text(candidate, data_root),
                         row.id);
      ++out.repointed;
      different.reset();
      break;
    }
    if (different) out.kept_different.push_back(*different);
  }
  return out;
}

}  // namespace db
