/*
 * Finds the file on disk that holds a document's original and answers its path, display name and
 * extension. The document's row supplies names, a hash and folders; from these a list of possible
 * paths is built in order of preference, along with the folders a file may be served from. The
 * first path that exists and passes the checks wins, so the order of the list decides between
 * several copies. The database is read once, before the disk is searched.
 */
#include "db/doc_source.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "db/case_folders.h"
#include "db/case_summary.h"
#include "db/repair.h"
#include "db/row.h"
#include "db/vault.h"
#include "util/text.h"

namespace db {

namespace fs = std::filesystem;

namespace {

// What the search needs from the database. Empty rel_path and file_hash mean that no raw file
// supplied them, and the steps that depend on them are then skipped.
struct DocRow {
  std::string file_name, rel_path, file_hash;
  std::optional<std::string> markdown, source_dir, filing_dir, mirror_dir;
};

Result<DocRow> read_doc_row(const fs::path& db_path, std::string_view case_id, std::string_view doc_id) {
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  // The raw file is the document's own or, failing that, one taken from a page of the document.
  // The LEFT JOIN keeps a document without a raw file: its title then stands in for the file name.
  // Filtering on both ids means a document of another case is not found.
  auto st = conn->query(
      "SELECT COALESCE(rf.file_name, d.doc_title) AS file_name, COALESCE(rf.file_rel_path, '') AS rel_path, "
      "COALESCE(rf.file_hash, '') AS file_hash, d.markdown_rel_path, c.source_dir, c.filing_dir, c.local_mirror_dir "
      "FROM documents d JOIN cases c ON c.id = d.case_id "
      "LEFT JOIN raw_files rf ON rf.id = COALESCE(d.raw_file_id, "
      "(SELECT p.raw_file_id FROM pages p WHERE p.doc_id = d.id LIMIT 1)) "
      "WHERE d.case_id = ?1 AND d.id = ?2",
      case_id, doc_id);
  // A failed query is turned into a failed step, so one check covers both, and st is only
  // dereferenced below when it holds a statement.
  auto row = st ? st->step() : Result<bool>(std::unexpected(st.error()));
  if (!row) return std::unexpected("无法查询文书原件记录: " + row.error());
  if (!*row) return std::unexpected(std::string("无法查询文书原件记录: ") + kNoRows);
  DocRow r;
  std::string err;
  if (!row::take(row::text(*st, "file_name"), r.file_name, err) ||
      !row::take(row::text(*st, "rel_path"), r.rel_path, err) ||
      !row::take(row::text(*st, "file_hash"), r.file_hash, err))
    return std::unexpected("无法查询文书原件记录: " + err);
  // These four have no error path: without them the search merely has fewer places to look.
  r.markdown = row::text_or_absent(*st, "markdown_rel_path");
  r.source_dir = row::text_or_absent(*st, "source_dir");
  r.filing_dir = row::text_or_absent(*st, "filing_dir");
  r.mirror_dir = row::text_or_absent(*st, "local_mirror_dir");
  return r;
}

bool is_blank(std::string_view s) { return util::trim(s).empty(); }

// The trimmed folder when it is given and online now; nothing otherwise.
std::optional<fs::path> online_folder(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  fs::path folder(util::trim(*text));
  if (!is_dir_safely_online(folder)) return std::nullopt;
  return folder;
}

// Roots are stored in canonical form, with links resolved, because first_servable compares them
// with canonical file paths. A folder that cannot be resolved is left out, and one reached twice
// is kept once: a database directly inside data_root adds no second root.
std::vector<fs::path> allowed_roots(const fs::path& data_root, const fs::path& db_path, const DocRow& row) {
  std::vector<fs::path> roots;
  auto add = [&](const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (!ec && std::ranges::find(roots, c) == roots.end()) roots.push_back(std::move(c));
  };
  add(data_root);
  add(db_path.parent_path());
  // The case's own folders count as roots only while they are online, so a file in them cannot be
  // served otherwise.
  for (const auto* dir : {&row.mirror_dir, &row.source_dir, &row.filing_dir})
    if (auto folder = online_folder(*dir)) add(*folder);
  return roots;
}

// The offline mirror's copy: the stored path moved from the project folder
// to the mirror, then the file name in the mirror.
void mirror_candidates(const DocRow& row, std::vector<fs::path>& out) {
  const auto mirror = online_folder(row.mirror_dir);
  if (!mirror) return;
  if (!is_blank(row.rel_path) && row.source_dir && !is_blank(*row.source_dir)) {
    std::string rel = row.rel_path;
    std::string project = util::trim(*row.source_dir);
    std::ranges::replace(rel, '\\', '/');
    std::ranges::replace(project, '\\', '/');
    while (!project.empty() && project.back() == '/') project.pop_back();
    // The single closing slash makes the prefix end at a folder boundary: project "/cases/a" must
    // not match "/cases/ab/x.pdf". With source_dir "D:\case" and stored path "D:\case\ev\a.pdf",
    // the rest is "ev/a.pdf", looked for under the mirror.
    project += '/';
    if (rel.starts_with(project)) {
      // Leading slashes left by a doubled separator are removed, because joining a path that
      // starts with a slash would discard the mirror folder.
      std::string_view rest = std::string_view(rel).substr(project.size());
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      if (!rest.empty()) out.push_back(*mirror / rest);
    }
  }
  if (!is_blank(row.file_name)) out.push_back(*mirror / row.file_name);
}

// The vault's stored copy: sources/<case>/<first 12 characters of the hash>.
void store_candidates(const fs::path& db_path, const fs::path& data_root, std::string_view case_id,
                      const DocRow& row, std::vector<fs::path>& out) {
  // A missing hash arrives as an empty string and ends here too, as there is no full prefix to
  // name the folder.
  if (util::scalar_count(row.file_hash) < 12) return;
  const std::string prefix = util::truncate_chars(row.file_hash, 12);
  // Both values become single folder names below, so anything that is not a plain component is
  // refused before the path is built.
  if (!is_plain_component(prefix) || !is_plain_component(case_id)) return;
  const fs::path base = db_path.has_parent_path() ? db_path.parent_path() : data_root;
  const fs::path folder = base / "sources" / std::string(case_id) / prefix;
  // The name as recorded is tried first, then its sanitised form; the scan below then accepts
  // whatever regular file the folder holds, in no fixed order.
  if (!is_blank(row.file_name)) {
    out.push_back(folder / row.file_name);
    out.push_back(folder / sanitize_vault_filename(row.file_name));
  }
  std::error_code ec;
  // The error-code forms do not throw for file system errors: a missing folder sets ec and the
  // loop does not run. Each entry has its own error code, so one unreadable entry does not end the
  // scan.
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    if (it->is_regular_file(entry_ec)) out.push_back(it->path());
  }
}

// The order is the preference: mirror, recorded path, vault copy, the path from
// read_qa_input_path, then the source and filing folders. Nothing here promises that a path exists
// or may be served; first_servable decides that.
std::vector<fs::path> candidates(const fs::path& db_path, const fs::path& data_root, std::string_view case_id,
                                 const DocRow& row) {
  std::vector<fs::path> out;
  mirror_candidates(row, out);
  if (!is_blank(row.rel_path)) {
    const fs::path rel(util::trim(row.rel_path));
    // A relative path is taken from data_root, so "raw/a.pdf" becomes data_root/raw/a.pdf.
    const fs::path full = rel.is_absolute() ? rel : data_root / rel;
    if (is_dir_safely_online(full.parent_path())) out.push_back(full);
  }
  store_candidates(db_path, data_root, case_id, row, out);
  if (auto qa = read_qa_input_path(data_root, row.markdown)) out.push_back(*qa);
  if (!is_blank(row.file_name)) {
    // These match by file name alone. Placed earlier, a different file of the same name could win
    // over the recorded location.
    for (const auto* dir : {&row.source_dir, &row.filing_dir})
      if (auto folder = online_folder(*dir)) out.push_back(*folder / row.file_name);
  }
  return out;
}

// The canonical path of the first candidate that may be served.
std::optional<fs::path> first_servable(const std::vector<fs::path>& list, const std::vector<fs::path>& roots) {
  for (const auto& c : list) {
    std::error_code ec;
    if (!fs::is_regular_file(c, ec)) continue;
    // Both checks below use the resolved path, so a link is judged by its target: one that leads
    // out of the roots, or to a ".secret.json" file, is passed over, and the search goes on with
    // the next candidate.
    fs::path real = fs::canonical(c, ec);
    if (ec || is_secret_file_name(real.filename().native())) continue;
    if (std::ranges::any_of(roots, [&](const fs::path& r) { return path_lies_within(real, r); })) return real;
  }
  return std::nullopt;
}

std::string lower_extension(std::string_view name) {
  auto ext = name_extension(name);
  if (!ext || !util::is_valid_utf8(*ext)) return {};
  return util::ascii_lower(*ext);
}

}  // namespace

// "a/b.tar.gz" gives "gz", "notes." gives an empty extension, and ".profile" or a name without a
// dot gives nothing. Only "/" separates folders. The result points into the argument, which must
// outlive it.
std::optional<std::string_view> name_extension(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Case is ignored for ASCII letters, so "Key.SECRET.json" matches as well.
bool is_secret_file_name(std::string_view name) { return util::ascii_lower(name).ends_with(".secret.json"); }

Result<DocSourceFile> resolve_doc_source_file(const fs::path& db_path, const fs::path& data_root,
                                              std::string_view case_id, std::string_view doc_id) {
  auto row = read_doc_row(db_path, case_id, doc_id);
  if (!row) return std::unexpected(row.error());
  const auto roots = allowed_roots(data_root, db_path, *row);
  auto found = first_servable(candidates(db_path, data_root, case_id, *row), roots);
  if (!found) return std::unexpected("未找到文书原件文件: " + row->file_name);

  DocSourceFile out;
  out.path = std::move(*found);
  const std::string own_name = out.path.filename().native();
  // The recorded name is preferred to the one on disk, so a copy stored under a sanitised name is
  // still shown under its original one.
  if (!is_blank(row->file_name)) out.file_name = row->file_name;
  else if (util::is_valid_utf8(own_name)) out.file_name = own_name;
  else out.file_name = "original";
  // A recorded name without an extension, such as a bare title "Complaint", takes it from the file
  // found: "complaint.PDF" gives "pdf".
  out.ext = name_extension(out.file_name) ? lower_extension(out.file_name) : lower_extension(own_name);
  return out;
}

}  // namespace db
