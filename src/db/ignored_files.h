// The ignore list of a case (case_ignored_files) and the lookups the import
// candidate scan makes: ignored paths and fingerprints, and the
// fingerprints and sizes of files already ingested (raw_files). Every call
// opens its own connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "util/json.h"

namespace db {

// One file the lawyer asks to ignore (snake_case keys).
struct IgnoreFileInput {
  std::string file_hash;  // may be empty: the fingerprint is then computed from file_path
  std::string file_name;
  std::string file_path;
};
void read_record(util::RecordReader& r, IgnoreFileInput& in);

struct IgnoredFileEntry {
  std::string case_id;
  std::string file_hash;
  std::string file_name;
  std::string file_path;
  std::optional<std::string> created_at;
};
util::OrderedJson to_json(const IgnoredFileEntry& e);
util::OrderedJson to_json(const std::vector<IgnoredFileEntry>& list);

// Files larger than this are fingerprinted by metadata, never read.
inline constexpr std::uint64_t kIgnoreHashLimit = 64ull * 1024 * 1024;

// Records the items (all or none) and answers the case's whole list. An
// item without hash gets one from its path (a "meta_" fingerprint for a
// missing, cloud-only or very large file); an item with neither is skipped.
// Every file is hashed before the write transaction begins, so a slow disk
// never holds the vault's write lock. Failure: the open message,
// "记录永久忽略文件失败: {}" (insert, nothing kept) or the database's text.
Result<std::vector<IgnoredFileEntry>> ignore_case_files(const std::filesystem::path& db_path,
                                                        const std::string& case_id,
                                                        const std::vector<IgnoreFileInput>& items);

// Removes the entry whose hash matches in any letter case (none removed is
// no error) and answers the list. Failure: the open message or "取消忽略文件失败: {}".
Result<std::vector<IgnoredFileEntry>> unignore_case_file(const std::filesystem::path& db_path,
                                                         const std::string& case_id, const std::string& file_hash);

// Newest first, then by name. Empty when the table is missing; a failure
// while reading rows gives the database's text.
Result<std::vector<IgnoredFileEntry>> list_case_ignored_files(const std::filesystem::path& db_path,
                                                              const std::string& case_id);

// The stored paths and, where they resolve, their canonical forms. Never fails.
std::set<std::string> list_case_ignored_paths(const std::filesystem::path& db_path, const std::string& case_id);

// Lower-cased ignored fingerprints. Only a failure to open is an error.
Result<std::set<std::string>> list_case_ignored_hashes(const std::filesystem::path& db_path,
                                                       const std::string& case_id);

// Lower-cased fingerprints of the case's ingested files; an error when
// raw_files cannot be read.
Result<std::set<std::string>> list_case_ingested_hashes(const std::filesystem::path& db_path,
                                                        const std::string& case_id);

struct IngestedSizes {
  std::set<std::uint64_t> sizes;
  bool some_size_unknown = false;  // a fingerprinted row with a NULL, 0 or negative size
};
// Sizes of the fingerprinted ingested files. Never fails (empty on error).
IngestedSizes list_case_ingested_sizes(const std::filesystem::path& db_path, const std::string& case_id);

}  // namespace db
