// Case groups: ordered names; a case belongs to at most one group by name
// (cases.group_name, '' = ungrouped). Names are trimmed, at most 48
// characters, compared exactly.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/case_summary.h"
#include "db/sqlite.h"

namespace db {

// Stored groups in their order, then names that only cases carry (which are
// stored on the way, at their index in the list). Never fails: a statement
// that fails leaves its half of the list empty.
std::vector<std::string> query_case_groups_conn(Connection& conn);

// Adds a group at the end of the order (an existing name stays where it is)
// and answers the list. Failure: "分组名称不能为空", "分组名称请控制在 48 个字符以内",
// the open message or "创建案件分组失败: …".
Result<std::vector<std::string>> create_case_group(const std::filesystem::path& db_path, std::string_view name);

// Renames a group (merging into an existing one of the new name) and moves
// its cases, in one transaction. Failure: the name messages, the open
// message, "重命名分组失败: …", "清理旧分组失败: …", "更新案件分组失败: …" or the
// bare database error of begin or commit; nothing changes then.
Result<std::vector<std::string>> rename_case_group(const std::filesystem::path& db_path, std::string_view old_name,
                                                   std::string_view new_name);

// Deletes a group and ungroups its cases, in one transaction. A blank name
// answers the list unchanged. Failure: the open message, "删除分组失败: …",
// "重置组内案件为未分组失败: …" or the bare database error of begin or commit.
Result<std::vector<std::string>> delete_case_group(const std::filesystem::path& db_path, std::string_view name);

// Puts a case into a group (absent or blank: ungrouped), storing a new
// group name at the end of the order. Failure: the length message, the open
// message, "设置案件分组失败: …", "案件不存在: {id}" or the bare re-read error.
Result<CaseSummary> set_case_group(const std::filesystem::path& db_path, std::string_view case_id,
                                   const std::optional<std::string>& group_name);

}  // namespace db
