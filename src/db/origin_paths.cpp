/*
 * Names evidence files by their place within a case and fills in that name for raw file rows that
 * lack it. fill_origin_paths first collects those rows, then works out which file each was
 * imported from and has origin_path_of express it relative to the case's folders. If the result is
 * still absolute, the case's present folders are searched for the same content, and the name is
 * taken from the file found there. Rows that cannot be resolved keep their empty origin and are
 * selected again on the next call.
 */
#include "db/origin_paths.h"

#include <optional>
#include <system_error>

#include "db/case_folders.h"
#include "db/files.h"
#include "db/repair.h"
#include "util/text.h"

namespace db {

namespace fs = std::filesystem;

namespace {

// Links resolved as far as the path exists, when its folder is online.
fs::path resolved(const fs::path& p) {
  // The parent is probed because `p` names a file. When it is offline the path comes back as
  // written, without following links on that volume.
  if (!is_dir_safely_online(p.parent_path())) return p;
  std::error_code ec;
  fs::path real = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? p : real;
}

struct RawRow {
  std::string id, file_name, rel, hash;
  std::optional<std::string> source_dir, mirror_dir, markdown;
};

// The rows are gathered in full before fill_origin_paths updates the same table. A failed prepare
// or step just ends the list, so the rows read so far are still handled.
std::vector<RawRow> rows_without_origin(Connection& conn) {
  std::vector<RawRow> rows;
  auto st = conn.prepare(R"sql(
    SELECT r.id, COALESCE(r.file_name, ''), COALESCE(r.file_rel_path, ''), COALESCE(r.file_hash, ''),
           c.source_dir, c.local_mirror_dir,
           (SELECT d.markdown_rel_path FROM documents d WHERE d.raw_file_id = r.id LIMIT 1)
    FROM raw_files r JOIN cases c ON c.id = r.case_id
    WHERE COALESCE(r.origin_path, '') = '')sql");
  if (!st) return rows;
  while (true) {
    auto more = st->step();
    if (!more || !*more) break;
    if (st->is_null(0)) continue;
    rows.push_back({st->get<std::string>(0), st->get<std::string>(1), st->get<std::string>(2),
                    st->get<std::string>(3), st->get<std::optional<std::string>>(4),
                    st->get<std::optional<std::string>>(5), st->get<std::optional<std::string>>(6)});
  }
  return rows;
}

// The file the row was imported from, when it can be known.
std::optional<fs::path> original_of(const RawRow& row, const fs::path& store, const fs::path& vault_root) {
  const std::string rel = util::trim(row.rel);
  if (rel.empty()) return std::nullopt;
  const fs::path stored = fs::path(rel).is_absolute() ? fs::path(rel) : vault_root / rel;
  // A path outside the store is itself the original. Only a relative path into "sources" is a copy
  // whose input must be looked up.
  if (fs::path(rel).is_absolute() || !path_lies_within(canonical_or_given(stored), store)) return stored;
  auto input = read_qa_input_path(vault_root, row.markdown);
  // The name must match, so that a report about some other input does not give this row a wrong
  // origin.
  if (input && input->filename() == fs::path(row.file_name)) return input;
  return std::nullopt;
}

// The file in one of `folders` that a tail of `original` (its last whole
// components, the longest first) names, when it holds `hash`: a relocation
// copies the files in their layout and keeps the old folder, so a row stored
// before the origin may still name the old place.
std::optional<fs::path> relocated_file(const fs::path& original, const std::vector<fs::path>& folders,
                                       const std::string& hash) {
  // Without a digest a match would rest on the name alone, so nothing is searched.
  if (hash.empty()) return std::nullopt;
  std::vector<fs::path> parts;
  for (const auto& part : original.lexically_normal().relative_path()) {
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  // For /old/case/bank/a.pdf and the folder /new/case, the tails old/case/bank/a.pdf and
  // case/bank/a.pdf are tried before bank/a.pdf finds /new/case/bank/a.pdf. Going from long to
  // short prefers the match that keeps the most of the old layout.
  for (std::size_t first = 0; first < parts.size(); ++first) {
    fs::path tail;
    for (std::size_t i = first; i < parts.size(); ++i) tail /= parts[i];
    for (const auto& folder : folders) {
      if (!is_dir_safely_online(folder)) continue;
      const fs::path candidate = folder / tail;
      std::error_code ec;
      if (!fs::is_regular_file(candidate, ec)) continue;
      if (sha256_file_hex(candidate) == hash) return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string origin_path_of(const fs::path& file, const std::vector<fs::path>& folders) {
  for (const auto& folder : folders)
    if (auto rel = relative_posix_within(file, folder)) return *rel;
  const fs::path real = resolved(file);
  for (const auto& folder : folders) {
    if (!is_dir_safely_online(folder)) continue;
    if (auto rel = relative_posix_within(real, canonical_or_given(folder))) return *rel;
  }
  return util::from_utf8_lossy(comparable_path(real).native());
}

void fill_origin_paths(Connection& conn, const fs::path& db_path, const fs::path& vault_root) {
  const fs::path db_dir = db_path.parent_path();
  // A bare file name such as "cases.db" has an empty parent, and the vault root stands in for it.
  const fs::path store = canonical_or_given((db_dir.empty() ? vault_root : db_dir) / "sources");
  for (const auto& row : rows_without_origin(conn)) {
    auto original = original_of(row, store, vault_root);
    if (!original) continue;
    std::vector<fs::path> folders;
    for (const auto* dir : {&row.source_dir, &row.mirror_dir})
      if (*dir && !util::trim(**dir).empty()) folders.emplace_back(util::trim(**dir));
    std::string origin = origin_path_of(*original, folders);
    // An absolute origin means that no case folder contains the file.
    if (fs::path(origin).is_absolute()) {
      auto moved = relocated_file(*original, folders, util::trim(row.hash));
      if (moved) origin = origin_path_of(*moved, folders);
    }
    (void)conn.execute("UPDATE raw_files SET origin_path = ?1 WHERE id = ?2", origin, row.id);
  }
}

}  // namespace db
