/*
 * Works out where the transcription output of a case and of a single source file belongs. A case
 * identifier becomes a folder name under the runs folder, and the source's stem becomes a
 * subfolder of that. A subfolder already in use is taken again only if the qa_report.json in it
 * names the same source; otherwise a suffix keeps the two files apart.
 */
#include "sidecar/run_folder.h"

#include <fstream>
#include <sstream>

#include "db/files.h"
#include "db/vault.h"
#include "sidecar/fingerprint.h"
#include "util/ids.h"
#include "util/json.h"

namespace sidecar {

namespace fs = std::filesystem;

namespace {

// A path that does not resolve is compared as written, so a source that has since gone still
// matches a record spelled the same way.
fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

// The input recorded in the folder's qa_report.json at run_config.input.
std::optional<std::string> recorded_input(const fs::path& folder) {
  std::ifstream in(folder / "qa_report.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = util::parse_json_lenient(ss.str());
  // A report that is cut short or has another shape counts as no record, so a non-empty folder
  // holding it is not reused.
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto rc = v.find("run_config");
  if (rc == v.end() || !rc->is_object()) return std::nullopt;
  auto input = rc->find("input");
  if (input == rc->end() || !input->is_string()) return std::nullopt;
  return input->get<std::string>();
}

bool records_same_file(const fs::path& folder, const fs::path& source) {
  auto input = recorded_input(folder);
  return input && canonical_or_same(*input) == canonical_or_same(source);
}

// A regular file in this place, or a directory that cannot be listed, counts as occupied.
bool missing_or_empty(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) return true;
  return fs::is_directory(folder, ec) && fs::is_empty(folder, ec) && !ec;
}

}  // namespace

fs::path case_runs_folder(const fs::path& db_path, const fs::path& vault_root, const std::string& case_id) {
  std::string name = case_id;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    name = "case_" + db::sha256_text_hex(case_id).substr(0, 16);
  return db::vault_runs_folder(db_path, vault_root) / name;
}

fs::path choose_run_folder(const fs::path& runs, const std::string& given_stem, const fs::path& source) {
  // "", "." and ".." would name the runs folder itself or its parent.
  const bool unsafe = given_stem.empty() || given_stem == "." || given_stem == ".." ||
                      given_stem.find('/') != std::string::npos;
  const std::string stem = unsafe ? "evidence" : given_stem;
  const fs::path bare = runs / stem;
  std::error_code ec;
  const bool finished = fs::exists(bare / "blocks.jsonl", ec);
  if (records_same_file(bare, source)) return bare;
  if (!finished && missing_or_empty(bare)) return bare;
  auto digest = sha256_file_lower(source);
  // The same content leads to the same folder on a later run, such as scan_1a2b3c4d for stem
  // "scan"; the random fallback gives a new one each time.
  std::string prefix = digest ? digest->substr(0, 8) : util::uuid_v4_hex().substr(0, 8);
  return runs / (stem + "_" + prefix);
}

}  // namespace sidecar
