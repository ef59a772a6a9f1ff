// Passes 1 and 2 and the path helpers they share.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "util/json.h"

#include "db/case_folders.h"
#include "db/files.h"
#include "db/repair.h"
#include "util/text.h"

namespace db {
namespace fs = std::filesystem;

namespace {

// True when `path` equals `root` or lies below it, comparing components.
bool is_within(const fs::path& path, const fs::path& root) {
  // Comparing whole components keeps /vault2/x out of /vault, which a plain string prefix would
  // let in.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Where a folder or file about to be made would really land (existing links
// on its way resolved) lies inside the canonical root. Checked before
// anything is created or copied, so a path read from the vault cannot make
// the repair write elsewhere.
bool lands_inside(const fs::path& target, const fs::path& canonical_root) {
  std::error_code ec;
  fs::path absolute = fs::absolute(target, ec);
  if (ec) return false;
  // The target need not exist yet: the existing part of the path has its links resolved and the
  // rest is appended. A sources folder that links to /tmp thus shows up as /tmp/... and is
  // refused.
  fs::path real = fs::weakly_canonical(absolute, ec);
  return !ec && is_within(real, canonical_root);
}

// A stored vault-relative path that may be joined to the root.
bool is_usable_relative(std::string_view rel) {
  // An absolute right-hand side would replace the root in `root / rel`, and a ".." could climb out
  // of it, so both are refused.
  return !rel.empty() && !fs::path(rel).is_absolute() && !has_parent_component(rel);
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Looks at the entry itself, so a dangling link counts as existing and nothing is copied through
// it.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Counts Unicode scalars, not bytes, so no multi-byte character is cut; a shorter text comes back
// whole.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) util::next_scalar(s, pos);
  return std::string(s.substr(0, pos));
}

// A NULL hash is read as '' by the queries and has length 0, so rows without a hash are caught
// here as well.
bool hash_too_short(std::string_view hash) { return util::scalar_count(hash) < 16; }

// A file that cannot be hashed counts as no match. The comparison is exact, letter case included.
bool has_hash(const fs::path& p, std::string_view hash) {
  auto h = sha256_file_hex(p);
  return h && *h == hash;
}

// ---- pass 1 ----

struct ExternalRow {
  std::string id, case_id;
  std::optional<std::string> file_name, markdown;
  std::string rel, hash;
};

// Prefers the recorded name, then the name of the file found, then a fixed name when that one is
// not valid UTF-8.
std::string chosen_file_name(const ExternalRow& row, const fs::path& chosen) {
  if (row.file_name && !util::trim(*row.file_name).empty()) return sanitize_vault_filename(*row.file_name);
  std::string own = chosen.filename().native();
  if (util::is_valid_utf8(own)) return sanitize_vault_filename(own);
  return "source_file";
}

// Looks for the file at its recorded path, then at the input path of the QA report, and takes the
// first whose content matches the recorded hash. It is copied to sources/{case id}/{first 12
// characters of the hash}/{name}, and the row is then pointed there. Every early return leaves the
// row untouched.
void heal_external_source(Connection& conn, const ExternalRow& row, const fs::path& sources,
                          const fs::path& vault_root, const fs::path& root) {
  if (hash_too_short(row.hash)) return;
  std::vector<fs::path> candidates;
  if (!row.rel.empty()) candidates.push_back(fs::path(row.rel).is_absolute() ? fs::path(row.rel) : vault_root / row.rel);
  if (auto qa = read_qa_input_path(vault_root, row.markdown)) candidates.push_back(*qa);
  std::optional<fs::path> chosen;
  for (const auto& c : candidates) {
    if (is_regular(c) && !is_cloud_placeholder_path(c) && has_hash(c, row.hash)) {
      chosen = c;
      break;
    }
  }
  if (!chosen) return;

  const std::string prefix = first_chars(row.hash, 12);
  // Both parts come from the database and become folder names; a separator or ".." in them would
  // change where the copy goes.
  if (!is_plain_component(row.case_id) || !is_plain_component(prefix)) return;
  const fs::path folder = sources / row.case_id / prefix;
  const fs::path target = folder / chosen_file_name(row, *chosen);
  // The sources folder sits beside the database, so with a database outside the vault this refuses
  // before any folder is made.
  if (!lands_inside(target, root)) return;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return;
  if (!exists_no_follow(target) && !safe_copy_file_bytes(*chosen, target)) return;
  auto rel = rel_posix_from_vault(target, root);
  if (!rel) return;
  (void)conn.execute("UPDATE raw_files SET file_rel_path = ?1 WHERE id = ?2", *rel, row.id);
}

void heal_external_sources(Connection& conn, const fs::path& db_path, const fs::path& vault_root,
                           const fs::path& root) {
  // The patterns catch paths starting with "..", a slash, a backslash or a drive letter such as
  // "C:". A raw file may have several documents; the transcription path of just one of them is
  // used.
  auto st = conn.prepare(R"sql(
    SELECT r.id, r.case_id, r.file_name, COALESCE(r.file_rel_path, ''), COALESCE(r.file_hash, ''),
           (SELECT d.markdown_rel_path FROM documents d WHERE d.raw_file_id = r.id LIMIT 1)
    FROM raw_files r
    WHERE r.file_rel_path LIKE '..%' OR r.file_rel_path LIKE '/%' OR r.file_rel_path LIKE '\%'
       OR r.file_rel_path GLOB '[A-Za-z]:*')sql");
  if (!st) return;
  // Read to the end first, since healing updates file_rel_path, which the query filters on.
  std::vector<ExternalRow> rows;
  while (true) {
    auto more = st->step();
    if (!more || !*more) break;
    if (st->is_null(0) || st->is_null(1)) continue;
    rows.push_back({st->get<std::string>(0), st->get<std::string>(1), st->get<std::optional<std::string>>(2),
                    st->get<std::optional<std::string>>(5), st->get<std::string>(3), st->get<std::string>(4)});
  }
  const fs::path db_dir = db_path.parent_path();
  // A bare database file name has no parent path; the vault root then takes its place.
  const fs::path sources = (db_dir.empty() ? vault_root : db_dir) / "sources";
  for (const auto& row : rows) heal_external_source(conn, row, sources, vault_root, root);
}

// ---- pass 2 ----

struct PageRow {
  std::string id;
  std::int64_t seq;
  std::string image, raw_rel, hash;
  std::optional<std::string> markdown;
};

// Takes the raw file when its stored path really ends inside the vault, without comparing the
// hash. The QA report's input is the fallback and, as it may lie anywhere, must match the hash.
std::optional<fs::path> page_source_image(const PageRow& row, const fs::path& vault_root, const fs::path& root) {
  if (is_usable_relative(row.raw_rel) && is_regular(root / row.raw_rel)) {
    std::error_code ec;
    fs::path real = fs::canonical(root / row.raw_rel, ec);
    // Checked after links are resolved, so a link in the vault that leads out of it is not
    // accepted.
    if (!ec && is_within(real, root)) return real;
  }
  if (hash_too_short(row.hash)) return std::nullopt;
  auto qa = read_qa_input_path(vault_root, row.markdown);
  if (qa && is_regular(*qa) && has_hash(*qa, row.hash)) return qa;
  return std::nullopt;
}

// The page image in the transcription's `_pages` folder, or the source
// itself when there is no usable transcription or the copy cannot be made.
fs::path page_image_choice(const PageRow& row, const fs::path& source, const std::string& ext, const fs::path& root) {
  if (!row.markdown || !is_usable_relative(*row.markdown)) return source;
  const fs::path folder = (root / *row.markdown).parent_path() / "_pages";
  char name[64];
  // Page 7 of a PNG becomes "page-0007.png". Zero and negative numbers are raised to 1, and
  // numbers above 9999 simply take more digits.
  std::snprintf(name, sizeof name, "page-%04lld.", static_cast<long long>(std::max<std::int64_t>(row.seq, 1)));
  const fs::path target = folder / (name + ext);
  if (!lands_inside(target, root)) return source;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return source;
  // An image already at that name is used as it is and not written over.
  if (exists_no_follow(target)) return target;
  if (!fs::copy_file(source, target, ec) || ec) return source;
  return target;
}

void heal_page_image(Connection& conn, const PageRow& row, const fs::path& vault_root, const fs::path& root) {
  // Pages whose recorded image still exists are left alone, so repeated runs do not touch them.
  if (is_usable_relative(row.image) && is_regular(root / row.image)) return;
  auto source = page_source_image(row, vault_root, root);
  if (!source) return;
  std::string ext = source->extension().native();
  if (!ext.empty()) ext.erase(0, 1);
  // ".PNG" becomes "png". An extension that is not valid UTF-8 becomes empty and is refused by the
  // next test.
  ext = util::is_valid_utf8(ext) ? util::ascii_lower(ext) : std::string();
  if (ext != "png" && ext != "jpg" && ext != "jpeg" && ext != "webp") return;
  // The choice may fall back to a source outside the vault; no relative path results then, and the
  // page keeps its old value.
  auto rel = rel_posix_from_vault(page_image_choice(row, *source, ext, root), root);
  if (!rel) return;
  (void)conn.execute("UPDATE pages SET image_rel_path = ?1 WHERE id = ?2", *rel, row.id);
}

void heal_page_images(Connection& conn, const fs::path& vault_root, const fs::path& root) {
  // The left join keeps pages without a document; they have no transcription path, so their source
  // image is used directly.
  auto st = conn.prepare(R"sql(
    SELECT p.id, p.seq_page_num, COALESCE(p.image_rel_path, ''), COALESCE(r.file_rel_path, ''),
           COALESCE(r.file_hash, ''), d.markdown_rel_path
    FROM pages p
    JOIN raw_files r ON r.id = p.raw_file_id
    LEFT JOIN documents d ON d.id = p.doc_id
    WHERE r.file_type = 'image')sql");
  if (!st) return;
  std::vector<PageRow> rows;
  while (true) {
    auto more = st->step();
    if (!more || !*more) break;
    if (st->is_null(0) || st->is_null(1)) continue;
    rows.push_back({st->get<std::string>(0), st->get<std::int64_t>(1), st->get<std::string>(2),
                    st->get<std::string>(3), st->get<std::string>(4), st->get<std::optional<std::string>>(5)});
  }
  for (const auto& row : rows) heal_page_image(conn, row, vault_root, root);
}

}  // namespace

bool is_plain_component(std::string_view s) {
  // The length 3 is given explicitly because the set contains a NUL, at which a plain literal
  // would end.
  return !s.empty() && s != "." && s != ".." && s.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool has_parent_component(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    // Either separator ends a component, and only a whole ".." counts: "a/../b" is caught, "a..b"
    // is not.
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string replace_reserved_filename_chars(std::string_view name) {
  std::string out;
  std::size_t pos = 0;
  while (pos < name.size()) {
    // Works on decoded characters because U+0080-U+009F take two bytes in UTF-8, and their second
    // byte values also occur inside ordinary characters.
    char32_t c = util::next_scalar(name, pos);
    bool reserved = c == U'"' || c == U'*' || c == U'/' || c == U':' || c == U'<' || c == U'>' || c == U'?' ||
                    c == U'\\' || c == U'|';
    bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    util::append_utf8(out, reserved || control ? U'_' : c);
  }
  return out;
}

std::string sanitize_vault_filename(std::string_view name) {
  // Replacement comes before trimming, so a leading tab turns into "_" and stays, while leading
  // spaces are removed.
  std::string out = util::trim(replace_reserved_filename_chars(name));
  // "." and ".." would name the folder itself or its parent.
  if (out.empty() || out == "." || out == "..") return "source_file";
  return out;
}

std::optional<std::string> relative_posix_within(const fs::path& path, const fs::path& root) {
  const fs::path a = comparable_path(path), b = comparable_path(root);
  if (b.empty() || !path_lies_within(a, b)) return std::nullopt;
  auto it = a.begin();
  // Steps over the root's components, which the check above has shown to be present: /v/a/b within
  // /v leaves "a/b".
  for (auto r = b.begin(); r != b.end(); ++r) ++it;
  std::string out;
  for (; it != a.end(); ++it) {
    if (it->empty()) continue;
    if (!out.empty()) out += '/';
    out += util::from_utf8_lossy(it->native());
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The path must already exist, so callers use this after copying. Resolving links first means the
// stored path names the real file.
std::optional<std::string> rel_posix_from_vault(const fs::path& path, const fs::path& canonical_root) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return relative_posix_within(real, canonical_root);
}

std::optional<fs::path> read_qa_input_path(const fs::path& vault_root, const std::optional<std::string>& markdown) {
  if (!markdown) return std::nullopt;
  const std::string md = util::trim(*markdown);
  if (!is_usable_relative(md)) return std::nullopt;
  const fs::path folder = (vault_root / md).parent_path();
  // The report is looked up in the transcription's own folder; a missing or malformed report, or
  // one without a text input, simply gives no path.
  if (folder.empty()) return std::nullopt;
  std::ifstream f(folder / "qa_report.json", std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  auto doc = util::parse_json_lenient(ss.str());
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto rc = doc.find("run_config");
  if (rc == doc.end() || !rc->is_object()) return std::nullopt;
  auto input = rc->find("input");
  if (input == rc->end() || !input->is_string()) return std::nullopt;
  const std::string text = util::trim(input->get<std::string>());
  if (text.empty() || has_parent_component(text)) return std::nullopt;
  const fs::path p(text);
  // An absolute input may point outside the vault. Both callers therefore use the file only when
  // its hash matches the recorded one.
  return p.is_absolute() ? p : vault_root / p;
}

void heal_external_sources_and_page_images(Connection& conn, const fs::path& db_path, const fs::path& vault_root) {
  std::error_code ec;
  const fs::path root = fs::canonical(vault_root, ec);
  if (ec) return;
  // Raw files go first: a path mended here now lies in the vault, and the page pass can then use
  // that file as its source image.
  heal_external_sources(conn, db_path, vault_root, root);
  heal_page_images(conn, vault_root, root);
}

// A vault root that cannot be resolved ends only the first call; the other passes need no vault
// path and still run.
void run_repair_passes(Connection& conn, const fs::path& db_path, const fs::path& vault_root) {
  heal_external_sources_and_page_images(conn, db_path, vault_root);
  heal_document_party_fields(conn);
  heal_perforation_stamp_false_positives(conn);
  heal_legacy_filing_dir_bindings(conn);
}

}  // namespace db
