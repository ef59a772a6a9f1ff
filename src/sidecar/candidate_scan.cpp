#include "sidecar/candidate_scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <array>
#include <map>

#include "db/case_summary.h"
#include "db/files.h"
#include "db/ignored_files.h"
#include "proc_util/python.h"
#include "sidecar/batch_import.h"
#include "sidecar/evidence_kinds.h"
#include "sidecar/fingerprint.h"
#include "sidecar/hydrate.h"
#include "util/text.h"

namespace sidecar {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kSmallFile = 4ull * 1024 * 1024;
constexpr std::uint64_t kHashBudget = 64ull * 1024 * 1024;
constexpr const char* kManifestName = ".tessorin-manifest.json";

constexpr std::array<std::string_view, 5> kSkippedFolders = {"work", "_pages", "__pycache__", "泰索林交付", "_分类工作"};
constexpr std::array<std::string_view, 7> kGeneratedFiles = {"README.md",     "_Case_Index.md", "_Filing_Log.md",
                                                             "_案件索引.md",  "_事件索引.md",   "_归位记录.md",
                                                             "_整理記録.md"};
constexpr std::array<std::string_view, 2> kGeneratedSuffixes = {"_转录.md", "_VLM转录.md"};
constexpr std::array<std::string_view, 3> kGeneratedPrefixes = {"归位报告_", "体检报告_", "案卷体检报告_"};

template <class A>
bool contains(const A& list, std::string_view s) {
  return std::ranges::find(list, s) != list.end();
}

std::string name_text(const fs::path& p) {
  std::string n = p.filename().native();
  return util::is_valid_utf8(n) ? n : std::string();
}

bool is_generated_file(const std::string& name) {
  if (contains(kGeneratedFiles, name)) return true;
  for (auto s : kGeneratedSuffixes)
    if (name.ends_with(s)) return true;
  for (auto p : kGeneratedPrefixes)
    if (name.starts_with(p)) return true;
  return false;
}

bool is_skipped_folder(const fs::path& dir) {
  const std::string name = name_text(dir);
  if (name.empty()) return false;
  if (contains(kSkippedFolders, name)) return true;
  return name.starts_with("05_") && name_text(dir.parent_path()).starts_with("97_");
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool has_transcript_beside(const fs::path& e) {
  const std::string stem = e.stem().native();
  if (!util::is_valid_utf8(stem)) return false;
  const fs::path dir = e.parent_path();
  return is_regular(dir / (stem + "_转录.md")) || is_regular(dir / (stem + "_VLM转录.md"));
}

fs::path canonical_or(const fs::path& e, bool parent_fallback) {
  std::error_code ec;
  auto c = fs::canonical(e, ec);
  if (!ec) return c;
  if (parent_fallback && e.has_parent_path() && e.has_filename()) {
    auto parent = fs::canonical(e.parent_path(), ec);
    if (!ec) return parent / e.filename();
  }
  return e;
}

// Size of the path itself (a final link is not followed); 0 when unreadable.
std::uint64_t own_size(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

bool is_zip(const fs::path& e) {
  const std::string ext = e.extension().native();
  return ext.size() == 4 && util::ascii_lower(ext) == ".zip";
}

// Adds `fp` to the known set; false when it was known already.
bool take_fingerprint(ScanFilterState& st, const std::string& fp) {
  if (fp.empty()) return true;
  return st.known_fingerprints.insert(fp).second;
}

bool worth_hashing(const ScanFilterState& st, std::uint64_t size) {
  return st.ingested_sizes.contains(size) || (!st.known_fingerprints.empty() && st.sizes_incomplete) ||
         (size <= kSmallFile && st.hashed_bytes + size <= kHashBudget) || st.content_ignores;
}

void add_saturating(std::uint64_t& total, std::uint64_t n) {
  total = (total > UINT64_MAX - n) ? UINT64_MAX : total + n;
}

void walk_local_archive(const fs::path& archive, const ZipUnpackContext& zip, ScanFilterState& st,
                        std::vector<ImportCandidate>& out) {
  for (const auto& f : unpack_zip_via_python(archive, zip.staging, zip.python, zip.vault_root, zip.db_path)) {
    auto ext = is_supported_evidence_file(f.path);
    if (!ext) continue;
    const fs::path c = canonical_or(f.path, false);
    if (st.ignored_paths.contains(c.native()) || !st.seen_paths.insert(c.native()).second) continue;
    std::string fp = f.sha256.empty() ? sha256_file_lower(c).value_or("") : f.sha256;
    if (!take_fingerprint(st, fp)) continue;
    out.push_back({proc_util::clean_display_path(c), f.file_name, *ext, f.size_bytes, fp,
                   f.zip_source.empty() ? std::nullopt : std::optional<std::string>(f.zip_source), "local",
                   std::nullopt, c});
  }
}

void walk_cloud_archive(const fs::path& e, const std::optional<fs::path>& stub, ScanFilterState& st,
                        std::vector<ImportCandidate>& out) {
  const fs::path c = canonical_or(e, true);
  if (st.ignored_paths.contains(c.native()) || !st.seen_paths.insert(c.native()).second) return;
  const std::uint64_t size = own_size(stub ? *stub : c);
  const std::string fp = db::meta_fingerprint_for_path(stub ? *stub : c);
  if (!take_fingerprint(st, fp)) return;
  std::string name = name_text(c);
  out.push_back({proc_util::clean_display_path(c), name.empty() ? "archive.zip" : name, "zip", size, fp,
                 std::nullopt, "cloud_only",
                 stub ? std::optional<std::string>(proc_util::clean_display_path(*stub)) : std::nullopt, c});
}

void walk_folder(fs::path dir, const ZipUnpackContext& zip, ScanFilterState& st, std::vector<ImportCandidate>& out) {
  if (!dir.has_filename() && dir.has_parent_path() && dir != dir.root_path()) dir = dir.parent_path();
  if (is_skipped_folder(dir)) return;
  std::error_code ec;
  const auto real = fs::canonical(dir, ec);
  if (!st.entered_folders.insert(ec ? dir.native() : real.native()).second) return;
  load_manifest_exclusions(dir, st.manifest_excluded, st.known_fingerprints);
  std::vector<fs::path> plain, stubs;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!util::is_valid_utf8(name)) continue;
    const bool stub = db::unwrap_icloud_stub_filename(name).has_value();
    if (name.starts_with(".") && !stub) continue;
    (stub ? stubs : plain).push_back(it->path());
  }
  std::ranges::sort(plain);
  std::ranges::sort(stubs);
  for (const auto& p : plain) collect_candidates_recursive(p, true, zip, st, out);
  for (const auto& p : stubs) collect_candidates_recursive(p, true, zip, st, out);
}

}  // namespace

util::OrderedJson ImportCandidate::to_json() const {
  auto opt = [](const std::optional<std::string>& v) { return v ? util::OrderedJson(*v) : util::OrderedJson(nullptr); };
  util::OrderedJson j;
  j["path"] = path;
  j["file_name"] = file_name;
  j["ext"] = ext;
  j["size_bytes"] = size_bytes;
  j["sha256"] = sha256;
  j["zip_source"] = opt(zip_source);
  j["cloud_status"] = opt(cloud_status);
  j["cloud_stub_path"] = opt(cloud_stub_path);
  return j;
}

void load_manifest_exclusions(const fs::path& folder, std::set<std::string>& manifest_excluded,
                              std::set<std::string>& known_fingerprints) {
  const fs::path manifest = folder / kManifestName;
  if (!is_regular(manifest) || db::is_cloud_placeholder_path(manifest)) return;
  std::ifstream f(manifest, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  if (!f || !util::is_valid_utf8(ss.str())) return;
  auto value = util::parse_json_strict(ss.str());
  if (!value || !value->is_object()) return;
  auto exports = value->find("exports");
  if (exports == value->end() || !exports->is_object()) return;
  for (auto it = exports->begin(); it != exports->end(); ++it) {
    manifest_excluded.insert(canonical_or(folder / it.key(), false).native());
    if (!it->is_object()) continue;
    auto sha = it->find("sha256");
    if (sha == it->end() || !sha->is_string()) continue;
    std::string h = util::trim(sha->get<std::string>());
    if (!h.empty()) known_fingerprints.insert(util::ascii_lower(h));
  }
}

void collect_candidates_recursive(const fs::path& path, bool walk, const ZipUnpackContext& zip,
                                  ScanFilterState& st, std::vector<ImportCandidate>& out) {
  fs::path e = path;
  std::optional<fs::path> stub;
  bool cloud = false;
  if (auto real_name = db::unwrap_icloud_stub_filename(name_text(path))) {
    e = path.has_parent_path() ? path.parent_path() / *real_name : fs::path(*real_name);
    stub = path;
    cloud = true;
  } else {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec && !db::is_cloud_placeholder_path(path)) return;
    if (!ec && fs::is_directory(status)) return walk_folder(path, zip, st, out);
    cloud = db::is_cloud_placeholder_path(e);
  }
  if (is_zip(e)) return cloud ? walk_cloud_archive(e, stub, st, out) : walk_local_archive(e, zip, st, out);
  auto ext = is_supported_evidence_file(e);
  if (!ext) return;
  if (walk && is_generated_file(name_text(e))) return;
  if (e.has_parent_path()) load_manifest_exclusions(e.parent_path(), st.manifest_excluded, st.known_fingerprints);
  if (walk && has_transcript_beside(e)) return;
  const fs::path c = canonical_or(e, true);
  if (walk && st.manifest_excluded.contains(c.native())) return;
  if (st.ignored_paths.contains(c.native()) || (stub && st.ignored_paths.contains(stub->native()))) return;
  if (!st.seen_paths.insert(c.native()).second) return;
  struct stat meta {};
  const bool meta_ok = ::lstat((stub ? *stub : c).c_str(), &meta) == 0;
  const std::uint64_t size = meta_ok ? static_cast<std::uint64_t>(meta.st_size) : 0;
  std::string fp;
  if (cloud) {
    fp = db::meta_fingerprint_for_path(stub ? *stub : c);
  } else if (meta_ok && size > 0 && worth_hashing(st, size)) {
    add_saturating(st.hashed_bytes, size);
    fp = sha256_file_lower(c).value_or("");
  }
  if (!take_fingerprint(st, fp)) return;
  std::string name = name_text(c);
  out.push_back({proc_util::clean_display_path(c), name.empty() ? "evidence" : name, *ext, size, fp, std::nullopt,
                 cloud ? "cloud_only" : "local",
                 stub ? std::optional<std::string>(proc_util::clean_display_path(*stub)) : std::nullopt, c});
}

namespace {

// Of unhashed local candidates sharing a size, the first of each content stays.
void drop_duplicates(ScanFilterState& st, std::vector<ImportCandidate>& list) {
  std::map<std::uint64_t, std::vector<std::size_t>> by_size;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].sha256.empty() && list[i].cloud_status != "cloud_only" && list[i].size_bytes > 0)
      by_size[list[i].size_bytes].push_back(i);
  std::vector<bool> drop(list.size(), false);
  for (const auto& [size, group] : by_size) {
    if (group.size() < 2) continue;
    for (auto i : group) {
      auto h = sha256_file_lower(list[i].real_path);
      if (!h) continue;
      if (st.known_fingerprints.insert(*h).second) list[i].sha256 = *h;
      else drop[i] = true;
    }
  }
  std::vector<ImportCandidate> kept;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (!drop[i]) kept.push_back(std::move(list[i]));
  list = std::move(kept);
}

void load_case_filters(ScanFilterState& st, const fs::path& db_path, const std::string& case_id) {
  if (auto h = db::list_case_ingested_hashes(db_path, case_id)) st.known_fingerprints = std::move(*h);
  auto sizes = db::list_case_ingested_sizes(db_path, case_id);
  st.ingested_sizes = std::move(sizes.sizes);
  st.sizes_incomplete = sizes.some_size_unknown;
  if (auto ignored = db::list_case_ignored_hashes(db_path, case_id)) {
    for (const auto& fp : *ignored) {
      if (!fp.starts_with("meta_")) st.content_ignores = true;
      st.known_fingerprints.insert(fp);
    }
  }
  st.ignored_paths = db::list_case_ignored_paths(db_path, case_id);
}

// The case's own staging folder only for a case that exists; "_manual"
// otherwise, so an identifier from the caller never names a path by itself.
fs::path staging_for(const fs::path& db_path, const fs::path& vault_root, const std::optional<std::string>& case_id) {
  std::optional<std::string> existing;
  if (case_id) {
    const std::string id = util::trim(*case_id);
    auto cases = db::list_cases(db_path);
    if (cases && std::ranges::any_of(*cases, [&](const auto& c) { return c.id == id; })) existing = id;
  }
  return zip_staging_folder_for_case(vault_root, existing);
}

}  // namespace

std::vector<ImportCandidate> scan_import_paths_for_case(std::vector<std::string> paths, const fs::path& db_path,
                                                        const std::optional<std::string>& case_id,
                                                        state::AppState& app) {
  ScanFilterState st;
  const bool has_case = case_id && !util::trim(*case_id).empty();
  if (has_case) load_case_filters(st, db_path, *case_id);
  const ZipUnpackContext zip{app.python_path, app.vault_root, db_path,
                             staging_for(db_path, app.vault_root, has_case ? case_id : std::nullopt)};
  std::vector<ImportCandidate> out;
  for (auto& raw : paths) {
    const fs::path p = util::trim(raw);
    if (p.empty()) continue;
    std::error_code ec;
    collect_candidates_recursive(p, fs::is_directory(p, ec), zip, st, out);
  }
  drop_duplicates(st, out);
  std::ranges::stable_sort(out, [](const auto& a, const auto& b) { return a.path < b.path; });
  return out;
}

}  // namespace sidecar
