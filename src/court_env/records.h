// Hearing and meeting Markdown records: the autosaved transcript of a live
// session in its archive target, and the removal of a session's draft files.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "court_env/archive_target.h"
#include "util/json.h"

namespace court_env {

struct SaveCourtRecordResult {
  std::string saved_path;  // invalid UTF-8 replaced
  std::string target_dir;
  std::string target_kind;
  std::uint64_t bytes_written = 0;
};

// The four keys in their order.
util::OrderedJson to_json(const SaveCourtRecordResult& r);

// Writes `markdown` exactly as given into the target folder (created with
// its parents) through a temporary file ".ts_court_autosave_<uuid>.tmp"
// renamed into place. The existing path is written again when, trimmed, it
// lies directly in the folder, holds no ".." and has a name this stem
// produces (make_unique_target_file_path's names with the extension "md");
// any other file is left alone and a new free name is claimed. The record
// is never written through a link. Failure: "创建归档目录失败 ({}): {}" or
// "写入庭审归档记录失败 ({}): {}" (a new name claimed for it is removed).
std::expected<SaveCourtRecordResult, std::string> upsert_court_record_markdown(
    const CourtArchiveTarget& target, std::string_view file_stem, std::string_view markdown,
    const std::optional<std::string>& existing_path);

// Deletes the session draft `path` (trimmed) in the folder `dir`: a regular
// file directly inside it whose name begins with "庭审记录_" or "会谈记录_" and
// ends with ".md", or begins with "会谈录音_" and ends with ".mp3" or ".wav".
// true when it was deleted; false for a blank path or when no such regular
// file is there. Failure: the safety message for any other path, or
// "清理本次会话草稿失败 ({}): {}".
std::expected<bool, std::string> delete_session_draft_file(std::string_view dir, std::string_view path);

}  // namespace court_env
