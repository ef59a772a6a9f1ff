// Creating, editing, re-staging and deleting the row of a case. Each call
// opens its own connection and answers the case's fresh CaseSummary (or
// nothing for delete), or one message.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/case_summary.h"

namespace db {

// What the case dialog sends; every optional is "absent" when missing or null.
struct CaseFields {
  std::string name;
  std::optional<std::string> case_number;
  std::string security_level;
  std::optional<std::string> practice_area;
  std::optional<std::string> client_side;
  std::optional<std::string> filing_profile;
  std::optional<std::string> trial_stage;
  std::optional<std::string> trial_stage_source;
  std::optional<std::string> client_party_role;
};

// Validates and normalises the fields (security level, practice area, trial
// stage, side and role, filing profile, name, in that order; nothing is
// written on a refusal), inserts the row under a new "case_" identifier and
// answers its summary. Failure: the first refusal, the open message or
// "创建案件失败: …"; a failed re-read answers the bare database error.
Result<CaseSummary> create_case_with_stage(const std::filesystem::path& db_path, const CaseFields& f);

// Rewrites the case's fields; absent optional fields keep the stored value
// where the rules say so (an absent case number clears it). Failure: the
// refusals, the open message, "案件不存在: {id}" or "更新案件失败: …".
Result<CaseSummary> update_case_with_stage(const std::filesystem::path& db_path, std::string_view case_id,
                                           const CaseFields& f);

// Sets the trial stage (absent: "first_instance"), its source (absent:
// "auto"), side and role, and the filing profile that follows the stage.
// Failure: "案件不存在: {id}", the refusals or "更新案件审级失败: …".
Result<CaseSummary> update_case_trial_stage(const std::filesystem::path& db_path, std::string_view case_id,
                                            const std::optional<std::string>& trial_stage,
                                            const std::optional<std::string>& trial_stage_source,
                                            const std::optional<std::string>& client_party_role,
                                            const std::optional<std::string>& client_side);

// Deletes the row; every other row of the case goes with it through the
// foreign keys; nothing on disk is touched. Failure: the open message,
// "删除案件失败: …" or "案件不存在: {id}".
Status delete_case(const std::filesystem::path& db_path, std::string_view case_id);

// "saas", "byok", "local_only" or "on_premise", exactly.
bool is_valid_security_level(std::string_view level);

}  // namespace db
