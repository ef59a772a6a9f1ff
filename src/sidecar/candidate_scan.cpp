#include "sidecar/candidate_scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <numeric>
#include <sstream>
#include <utility>

#include "db/case_summary.h"
#include "db/files.h"
#include "db/ignored_files.h"
#include "proc_util/python.h"
#include "sidecar/batch_import.h"
#include "sidecar/evidence_kinds.h"
#include "sidecar/fingerprint.h"
#include "sidecar/folder_listing.h"
#include "sidecar/hydrate.h"
#include "sidecar/listings_ahead.h"
#include "sidecar/ordered_digests.h"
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
constexpr std::array<std::string_view, 2> kTranscriptSuffixes = {"_转录.md", "_VLM转录.md"};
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
  for (auto s : kTranscriptSuffixes)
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

// "{stem}_转录.md" or, failing that, "{stem}_VLM转录.md" is a regular file
// for which `is_file` answers true.
template <class IsFile>
bool has_transcript(const fs::path& e, IsFile is_file) {
  const std::string stem = e.stem().native();
  if (!util::is_valid_utf8(stem)) return false;
  for (auto s : kTranscriptSuffixes)
    if (is_file(stem + std::string(s))) return true;
  return false;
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

bool is_zip_name(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.size() - dot == 4 &&
         util::ascii_lower(name.substr(dot)) == ".zip";
}

bool is_zip(const fs::path& e) { return is_zip_name(e.filename().native()); }

// A plain file's own metadata, taken without a link in the way, marks a
// cloud placeholder the way `db::is_cloud_placeholder_path` does.
bool is_placeholder_metadata(const struct stat& st) { return st.st_size >= 4096 && st.st_blocks == 0; }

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

// Appends a candidate for canonical path `c`, built in place.
ImportCandidate& add_candidate(CandidateList& out, const fs::path& c, std::string name, std::string ext,
                               std::uint64_t size, std::string fp) {
  ImportCandidate& k = out.emplace_back();
  k.path = proc_util::clean_display_path(c);
  if (k.path != c.native()) k.real_path = c.native();
  k.file_name = std::move(name);
  k.ext = std::move(ext);
  k.size_bytes = size;
  k.sha256 = std::move(fp);
  return k;
}

// Removes the marked candidates, keeping the order of the others.
void remove_marked(CandidateList& list, const std::vector<bool>& marked) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (marked[i]) continue;
    if (kept != i) list[kept] = std::move(list[i]);
    ++kept;
  }
  list.resize(kept);
}

// What the listing of a walked folder already tells of a regular file in
// it that is no link; the file then goes by its canonical path.
struct Listed {
  const FolderListing& folder;
  struct stat meta;
};

// One walk: the scan's filters, its candidates and the digests still being
// computed. A digest is asked for in walk order and taken back in the same
// order; whatever reads the known fingerprints in between (a manifest, an
// archive, the hashing rule on incomplete sizes) first takes all of them,
// so the answer is the one of a walk that hashes each file on the spot.
class Walk {
 public:
  Walk(const ZipUnpackContext& zip, ScanFilterState& st, CandidateList& out)
      : zip_(zip), st_(st), out_(out), digests_(OrderedDigests::default_workers(), [this](std::size_t i, auto d) {
          take_digest(i, std::move(d));
        }) {}

  void path(const fs::path& path, bool walk);
  // Takes every pending digest and removes the candidates they show known.
  void finish();

 private:
  void folder(fs::path dir, std::optional<fs::path> real);
  void entry(const FolderListing& listing, const fs::path& dir, const std::optional<fs::path>& real,
             const FolderListing::Entry& e);
  void file(fs::path e, const std::optional<fs::path>& stub, bool cloud, bool walk, const Listed* listed);
  void load_manifest(const fs::path& folder, const FolderListing* listing);
  void local_archive(const fs::path& archive);
  void cloud_archive(const fs::path& e, const std::optional<fs::path>& stub);
  bool should_hash(std::uint64_t size);
  void take_digest(std::size_t index, std::optional<std::string> digest);

  const ZipUnpackContext& zip_;
  ScanFilterState& st_;
  CandidateList& out_;
  std::vector<std::size_t> known_after_all_;  // candidates whose digest was known
  std::set<std::string> manifests_read_;      // folders, as walked
  ListingsAhead listings_;
  OrderedDigests digests_;
};

void Walk::path(const fs::path& path, bool walk) {
  if (auto real_name = db::unwrap_icloud_stub_filename(name_text(path))) {
    const fs::path e = path.has_parent_path() ? path.parent_path() / *real_name : fs::path(*real_name);
    return file(e, path, true, walk, nullptr);
  }
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec && !db::is_cloud_placeholder_path(path)) return;
  if (!ec && fs::is_directory(status)) return folder(path, std::nullopt);
  file(path, std::nullopt, db::is_cloud_placeholder_path(path), walk, nullptr);
}

void Walk::folder(fs::path dir, std::optional<fs::path> real) {
  if (!dir.has_filename() && dir.has_parent_path() && dir != dir.root_path()) dir = dir.parent_path();
  if (is_skipped_folder(dir)) return;
  if (!real) {
    std::error_code ec;
    auto c = fs::canonical(dir, ec);
    if (!ec) real = std::move(c);
  }
  if (!st_.entered_folders.insert(real ? real->native() : dir.native()).second) return;
  const auto listing = listings_.take(dir.native());
  load_manifest(dir, listing.get());
  std::vector<std::string> subfolders;  // read ahead while the files before them are taken
  for (const auto& e : listing->entries())
    if (e.type == DT_DIR && !e.name.starts_with(".")) subfolders.push_back((dir / e.name).native());
  listings_.ask(subfolders);
  std::vector<const FolderListing::Entry*> stubs;
  for (const auto& e : listing->entries()) {
    if (!util::is_valid_utf8(e.name)) continue;
    const bool stub = db::unwrap_icloud_stub_filename(e.name).has_value();
    if (stub) stubs.push_back(&e);
    else if (!e.name.starts_with(".")) entry(*listing, dir, real, e);
  }
  listings_.forget(subfolders);
  for (const auto* e : stubs) path(dir / e->name, true);
}

// A plain entry of a listed folder: folders and regular files are taken
// from the listing; links and anything else take the general road.
void Walk::entry(const FolderListing& listing, const fs::path& dir, const std::optional<fs::path>& real,
                 const FolderListing::Entry& e) {
  const bool plain_type = e.type == DT_REG || e.type == DT_DIR || e.type == DT_UNKNOWN;
  if (!real || !plain_type) return path(dir / e.name, true);
  if (e.type == DT_DIR) return folder(dir / e.name, *real / e.name);
  struct stat meta {};
  if (!listing.own_metadata(e.name, meta) || !(S_ISREG(meta.st_mode) || S_ISDIR(meta.st_mode)))
    return path(dir / e.name, true);
  if (S_ISDIR(meta.st_mode)) return folder(dir / e.name, *real / e.name);
  const bool cloud = is_placeholder_metadata(meta);
  if (is_zip_name(e.name)) return cloud ? cloud_archive(dir / e.name, std::nullopt) : local_archive(dir / e.name);
  // Past the archive test only names matter, and the canonical path has the same.
  const Listed listed{listing, meta};
  file(*real / e.name, std::nullopt, cloud, true, &listed);
}

// Steps of one file E (S its stub), from the archive test to the candidate.
void Walk::file(fs::path e, const std::optional<fs::path>& stub, bool cloud, bool walk, const Listed* listed) {
  if (is_zip(e)) return cloud ? cloud_archive(e, stub) : local_archive(e);
  auto ext = listed ? evidence_extension(e) : is_supported_evidence_file(e);
  if (!ext) return;
  if (walk && is_generated_file(name_text(e))) return;
  if (!listed && e.has_parent_path()) load_manifest(e.parent_path(), nullptr);
  if (walk && (listed ? has_transcript(e, [&](const std::string& n) { return listed->folder.is_regular_file(n); })
                      : has_transcript(e, [&](const std::string& n) { return is_regular(e.parent_path() / n); })))
    return;
  fs::path c = listed ? std::move(e) : canonical_or(e, true);
  if (walk && st_.manifest_excluded.contains(c.native())) return;
  if (st_.ignored_paths.contains(c.native()) || (stub && st_.ignored_paths.contains(stub->native()))) return;
  if (!st_.seen_paths.insert(c.native()).second) return;
  struct stat meta {};
  const bool meta_ok = listed ? (meta = listed->meta, true) : ::lstat((stub ? *stub : c).c_str(), &meta) == 0;
  const std::uint64_t size = meta_ok ? static_cast<std::uint64_t>(meta.st_size) : 0;
  std::string fp;
  bool hash = false;
  if (cloud) {
    fp = db::meta_fingerprint_for_path(stub ? *stub : c);
  } else if (meta_ok && size > 0 && should_hash(size)) {
    add_saturating(st_.hashed_bytes, size);
    hash = true;
  }
  if (!take_fingerprint(st_, fp)) return;
  std::string name = name_text(c);
  ImportCandidate& k = add_candidate(out_, c, name.empty() ? "evidence" : std::move(name), *ext, size, std::move(fp));
  k.cloud_only = cloud;
  if (stub) k.cloud_stub_path = proc_util::clean_display_path(*stub);
  if (hash) digests_.add(out_.size() - 1, c.native(), listed ? std::optional(meta) : std::nullopt);
}

bool Walk::should_hash(std::uint64_t size) {
  // The one rule that reads the known fingerprints.
  if (st_.sizes_incomplete && st_.known_fingerprints.empty()) digests_.drain();
  return worth_hashing(st_, size);
}

void Walk::take_digest(std::size_t index, std::optional<std::string> digest) {
  std::string fp = digest ? std::move(*digest) : std::string();
  if (take_fingerprint(st_, fp)) out_[index].sha256 = std::move(fp);
  else known_after_all_.push_back(index);
}

void Walk::finish() {
  digests_.drain();
  if (known_after_all_.empty()) return;
  std::vector<bool> drop(out_.size(), false);
  for (auto i : known_after_all_) drop[i] = true;
  known_after_all_.clear();
  remove_marked(out_, drop);
}

// A folder's manifest is read once per walk; a listing that shows none
// spares the probe. Its digests join the known set, so those asked for
// before it are taken first.
void Walk::load_manifest(const fs::path& folder, const FolderListing* listing) {
  if (!manifests_read_.insert(folder.native()).second) return;
  if (listing && listing->complete() ? !listing->holds(kManifestName) : !is_regular(folder / kManifestName)) return;
  digests_.drain();
  std::set<std::string> listed_digests;
  load_manifest_exclusions(folder, st_.manifest_excluded, listed_digests);
  st_.known_fingerprints.insert(listed_digests.begin(), listed_digests.end());
}

void Walk::local_archive(const fs::path& archive) {
  digests_.drain();
  for (const auto& f : unpack_zip_via_python(archive, zip_.staging, zip_.python, zip_.vault_root, zip_.db_path)) {
    auto ext = is_supported_evidence_file(f.path);
    if (!ext) continue;
    const fs::path c = canonical_or(f.path, false);
    if (st_.ignored_paths.contains(c.native()) || !st_.seen_paths.insert(c.native()).second) continue;
    std::string fp = f.sha256.empty() ? sha256_file_lower(c).value_or("") : f.sha256;
    if (!take_fingerprint(st_, fp)) continue;
    add_candidate(out_, c, f.file_name, *ext, f.size_bytes, std::move(fp)).zip_source = f.zip_source;
  }
}

// Metadata fingerprints never equal a content digest, so pending digests
// need not be taken first.
void Walk::cloud_archive(const fs::path& e, const std::optional<fs::path>& stub) {
  const fs::path c = canonical_or(e, true);
  if (st_.ignored_paths.contains(c.native()) || !st_.seen_paths.insert(c.native()).second) return;
  const std::uint64_t size = own_size(stub ? *stub : c);
  const std::string fp = db::meta_fingerprint_for_path(stub ? *stub : c);
  if (!take_fingerprint(st_, fp)) return;
  std::string name = name_text(c);
  ImportCandidate& k = add_candidate(out_, c, name.empty() ? "archive.zip" : std::move(name), "zip", size, fp);
  k.cloud_only = true;
  if (stub) k.cloud_stub_path = proc_util::clean_display_path(*stub);
}

}  // namespace

util::OrderedJson ImportCandidate::to_json() const {
  auto opt = [](const std::string& v) { return v.empty() ? util::OrderedJson(nullptr) : util::OrderedJson(v); };
  util::OrderedJson j;
  j["path"] = path;
  j["file_name"] = file_name;
  j["ext"] = ext;
  j["size_bytes"] = size_bytes;
  j["sha256"] = sha256;
  j["zip_source"] = opt(zip_source);
  j["cloud_status"] = cloud_only ? "cloud_only" : "local";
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

void collect_candidates_recursive(const fs::path& path, bool walk, const ZipUnpackContext& zip, ScanFilterState& st,
                                  CandidateList& out) {
  Walk w(zip, st, out);
  w.path(path, walk);
  w.finish();
}

namespace {

// Of unhashed local candidates sharing a size, the first of each content stays.
void drop_duplicates(ScanFilterState& st, CandidateList& list) {
  std::map<std::uint64_t, std::vector<std::size_t>> by_size;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].sha256.empty() && !list[i].cloud_only && list[i].size_bytes > 0)
      by_size[list[i].size_bytes].push_back(i);
  std::vector<bool> drop(list.size(), false);
  OrderedDigests digests(OrderedDigests::default_workers(), [&](std::size_t i, std::optional<std::string> h) {
    if (!h) return;
    if (st.known_fingerprints.insert(*h).second) list[i].sha256 = *h;
    else drop[i] = true;
  });
  for (const auto& [size, group] : by_size)
    if (group.size() >= 2)
      for (auto i : group) digests.add(i, list[i].canonical_text());
  digests.drain();
  remove_marked(list, drop);
}

// Stable by path text, in place: each candidate moves once along its cycle
// of the order (a second list would be as large again, in fresh pages).
void sort_by_path(CandidateList& list) {
  std::vector<std::size_t> order(list.size());  // order[k]: the candidate that goes to place k
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return list[a].path < list[b].path; });
  for (std::size_t start = 0; start < list.size(); ++start) {
    if (order[start] == start) continue;
    ImportCandidate held = std::move(list[start]);
    std::size_t k = start;
    for (; order[k] != start; k = std::exchange(order[k], k)) list[k] = std::move(list[order[k]]);
    list[k] = std::move(held);
    order[k] = k;
  }
}

void load_case_filters(ScanFilterState& st, const fs::path& db_path, const std::string& case_id) {
  if (auto h = db::list_case_ingested_hashes(db_path, case_id)) st.known_fingerprints.insert(h->begin(), h->end());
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

CandidateList scan_import_paths_for_case(std::vector<std::string> paths, const fs::path& db_path,
                                         const std::optional<std::string>& case_id, state::AppState& app) {
  ScanFilterState st;
  const bool has_case = case_id && !util::trim(*case_id).empty();
  if (has_case) load_case_filters(st, db_path, *case_id);
  const ZipUnpackContext zip{app.python_path, app.vault_root, db_path,
                             staging_for(db_path, app.vault_root, has_case ? case_id : std::nullopt)};
  CandidateList out;
  Walk walk(zip, st, out);
  for (auto& raw : paths) {
    const fs::path p = util::trim(raw);
    if (p.empty()) continue;
    std::error_code ec;
    walk.path(p, fs::is_directory(p, ec));
  }
  walk.finish();
  drop_duplicates(st, out);
  sort_by_path(out);
  return out;
}

}  // namespace sidecar
