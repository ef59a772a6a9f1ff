// File names in an archive target: the cleaned stem of a session's files
// and free names for a new file, "<stem>.<ext>", "<stem>_2.<ext>" up to
// "<stem>_999.<ext>", then "<stem>_<8 hex digits>.<ext>".
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "court_env/archive_target.h"

namespace court_env {

// A file stem safe in a file name: trimmed, unsafe characters replaced as in
// db::replace_reserved_filename_chars, spaces, "." and "_" trimmed from both
// ends, at most 72 characters; "庭审速记与复盘" when nothing is left.
std::string sanitize_filename_stem(std::string_view stem);

// Creates the target folder with its parents and answers a path in it that
// does not exist: "<stem>.<ext>", then "<stem>_2.<ext>" up to
// "<stem>_999.<ext>", then "<stem>_<8 hex digits>.<ext>" (stem cleaned by
// sanitize_filename_stem, leading dots of the extension dropped). Only a
// name that does not exist counts as free (a link, even a dangling one, is
// taken). The file is not created. Failure: "创建归档目录失败 ({}): {}", or
// "归档文件名不可用 ({}): {}" when a candidate cannot be looked at.
std::expected<std::filesystem::path, std::string> make_unique_target_file_path(const CourtArchiveTarget& target,
                                                                               std::string_view stem,
                                                                               std::string_view ext);

// Where a name could not be looked at or claimed: the candidate and the
// system error text.
struct NameError {
  std::filesystem::path path;
  std::string text;
};

// The same names, but the free one is claimed: created empty, exclusively
// and never through a link, so that two writers never get one name. `stem`
// is used as given (already cleaned); the folder must exist.
std::expected<std::filesystem::path, NameError> claim_unique_file(const std::filesystem::path& dir,
                                                                  std::string_view stem, std::string_view ext);

// True when `file_name` is one of the names above for this cleaned stem and
// extension: "<stem>.<ext>", "<stem>_<2..999>.<ext>" or "<stem>_<8 hex>.<ext>".
bool is_unique_name_of(std::string_view file_name, std::string_view stem, std::string_view ext);

// "创建归档目录失败 ({dir}): {error}" after creating the folder with its
// parents; nothing on success.
std::optional<std::string> create_archive_dir(const std::filesystem::path& dir);

}  // namespace court_env
