// The import candidate scan: walks the picked files and folders and answers
// every evidence file that the case does not already hold or ignore, with
// its kind, size, fingerprint and cloud status. Never fails: what cannot be
// read is passed over.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "state/app_state.h"
#include "util/json.h"

namespace sidecar {

struct ImportCandidate {
  std::string path;  // display text of the canonical path
  std::string file_name;
  std::string ext;
  std::uint64_t size_bytes = 0;
  std::string sha256;           // content hash, "meta_…" for a cloud file, or empty
  std::string zip_source;       // empty: answered as null
  std::string cloud_stub_path;  // empty: answered as null
  bool cloud_only = false;      // answered as cloud status "cloud_only", else "local"
  // The canonical path's own text where it differs from `path` (as text,
  // not a path object, which keeps its parts apart, an allocation each);
  // not answered.
  std::string real_path;
  const std::string& canonical_text() const { return real_path.empty() ? path : real_path; }
  util::OrderedJson to_json() const;
};

// Grows by blocks: a list of many thousand candidates is never moved
// whole into fresh memory as a vector would be each time it doubles.
using CandidateList = std::deque<ImportCandidate>;

struct ScanFilterState {
  std::unordered_set<std::string> seen_paths;
  std::set<std::string> manifest_excluded;
  std::unordered_set<std::string> known_fingerprints;
  std::set<std::string> ignored_paths;
  std::set<std::uint64_t> ingested_sizes;
  std::uint64_t hashed_bytes = 0;
  bool sizes_incomplete = false;
  bool content_ignores = false;
  // Canonical folders already walked: a link back to an enclosing folder
  // is not entered again, so the walk always ends.
  std::set<std::string> entered_folders;
};

struct ZipUnpackContext {
  std::filesystem::path python;
  std::filesystem::path vault_root;
  std::filesystem::path db_path;
  std::filesystem::path staging;
};

// Walks one path, appending candidates; `walk` is true for entries found
// by listing a folder (only those meet the generated-name tests).
void collect_candidates_recursive(const std::filesystem::path& path, bool walk, const ZipUnpackContext& zip,
                                  ScanFilterState& state, CandidateList& out);

// Adds the files listed in `folder`'s exports manifest (and their content
// hashes) to the two sets; an unreadable manifest adds nothing.
void load_manifest_exclusions(const std::filesystem::path& folder, std::set<std::string>& manifest_excluded,
                              std::set<std::string>& known_fingerprints);

// The whole scan: vault filters of the case, the walk of every non-blank
// path, the duplicate pass and the sort by path.
CandidateList scan_import_paths_for_case(std::vector<std::string> paths, const std::filesystem::path& db_path,
                                         const std::optional<std::string>& case_id, state::AppState& app);

}  // namespace sidecar
