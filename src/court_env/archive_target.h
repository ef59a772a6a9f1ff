// Archive targets of hearing and meeting records: the folder of a case where
// a session's files go (a hearing or meeting subfolder of the case's
// folders, the case folder itself, or a folder under the data root), and
// free file names inside it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/case_folders.h"
#include "util/json.h"

namespace court_env {

struct CourtArchiveTarget {
  std::string target_dir;     // the folder as text (invalid UTF-8 replaced)
  std::string target_kind;    // "hearing_dir", "meeting_dir", "project_dir" or "vault_fallback"
  std::string display_label;  // a short label of the folder for the user
  bool has_bound_project_dir = false;
};

// The four keys in their order.
util::OrderedJson to_json(const CourtArchiveTarget& t);

// True when the mode, trimmed of white space, is "meeting" in any ASCII case.
bool is_meeting_mode(const std::optional<std::string>& session_mode);

// The meeting target in meeting mode, else the hearing target. Looks at the
// disk, creates nothing, never fails.
CourtArchiveTarget resolve_session_archive_target(const std::optional<std::string>& session_mode,
                                                  std::string_view case_id, const db::CaseDirs& dirs,
                                                  const std::filesystem::path& data_root);
// The target of meeting records. Creates nothing, never fails.
CourtArchiveTarget resolve_meeting_archive_target(std::string_view case_id, const db::CaseDirs& dirs,
                                                  const std::filesystem::path& data_root);

// The target of the case `case_id` of the vault (its folders absent when no
// case has that id). Failure: the message of db::list_cases.
std::expected<CourtArchiveTarget, std::string> resolve_case_archive_target(
    const std::filesystem::path& db_path, const std::filesystem::path& data_root, std::string_view case_id,
    const std::optional<std::string>& session_mode);

}  // namespace court_env
