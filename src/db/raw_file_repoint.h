// Re-pointing a case's raw files from an old folder to the same files under
// a new one (relocation of the project folder, the mirror's sync back).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

namespace db {

// One old folder whose files may now lie under the new one.
struct RepointPrefix {
  // The folder text with "/" separators, no trailing slash, one "/" appended.
  std::string prefix;
  // Whether the old files may be read to compare contents (false for a
  // folder on a volume that is not reachable, which is never touched).
  bool old_readable = false;
};

// The prefix of a stored folder text: backslashes become "/", trailing
// slashes go, one "/" is appended.
std::string folder_prefix(std::string_view folder_text);

struct RepointOutcome {
  std::uint64_t repointed = 0;
  // Files found at the new place that differ from the file ingested; their
  // rows keep the old path.
  std::vector<std::string> kept_different;
};

// For each raw file of the case whose stored path (backslashes read as "/")
// begins with one of the prefixes, in order: candidate = new_base joined with
// the rest. When the candidate is an existing file that is the file ingested
// (the stored SHA-256 when there is one; else the content of the old file
// when it can be read; else a stored non-zero size; with nothing to compare
// it is not taken), the row is set to the
// candidate, relative to the data root when inside it, else absolute. A
// candidate that differs is left alone and listed; a row whose rest climbs
// with ".." is left alone. Single failed updates are ignored. Failure: the
// database error of the query.
Result<RepointOutcome> repoint_case_raw_files(Connection& conn, const std::filesystem::path& data_root,
                                              std::string_view case_id, const std::vector<RepointPrefix>& prefixes,
                                              const std::filesystem::path& new_base);

}  // namespace db
