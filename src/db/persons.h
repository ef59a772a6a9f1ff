// Persons of a case (rows of entities_persons): the lawyer's corrections to
// what the engine extracted. A hand-set role locks the row; "excluded"
// leaves a tombstone that the overview and the counters skip; unlocking a
// tombstone deletes it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "util/json.h"

namespace db {

struct PersonItem {
  std::string id;
  std::string name;
  std::optional<std::string> id_card_or_code;
  std::optional<std::string> person_role;
  std::optional<std::string> counterclaim_role;
  std::optional<std::string> appellate_role;
  std::optional<std::string> contact_info;
  std::optional<std::string> first_seen_doc_id;
  std::optional<std::string> first_seen_doc_title;
  bool is_our_client = false;
  bool role_locked = false;
};

util::OrderedJson to_json(const PersonItem& p);

// The person columns as the overview and the read-back select them, from
// entities_persons p LEFT JOIN documents d; callers append WHERE and ORDER BY.
extern const std::string_view PERSON_ITEM_SELECT;

// Maps one row of PERSON_ITEM_SELECT. The two appeal roles read as null when
// not text; the flags are true only for the integer 1; any other unreadable
// value fails with the database error.
Result<PersonItem> row_to_person_item(const Statement& st);

// Sets a role (one of the nine, "excluded" included) and locks it;
// "excluded" also clears the client flag. Failure: "不支持的主体角色类型: {role}"
// (before the database is opened), the open message,
// "更新当事人角色失败: …" or "未找到对应当事人记录: {person id}".
Status update_person_role(const std::filesystem::path& db_path, std::string_view case_id, std::string_view person_id,
                          std::string_view role);

// Clears the lock, or deletes the row when it is an excluded tombstone.
// Failure: the open message, "未找到对应当事人记录: {id}", "移除已屏蔽墓碑失败: …"
// or "解除角色锁定失败: …".
Status unlock_person_role(const std::filesystem::path& db_path, std::string_view case_id, std::string_view person_id);

// Sets the client flag and answers it. Failure: the open message,
// "更新我方代理当事人标记失败: …" or "未找到对应当事人记录: {id}".
Result<bool> toggle_person_client(const std::filesystem::path& db_path, std::string_view case_id,
                                  std::string_view person_id, bool is_our_client);

struct ManualPerson {
  std::optional<std::string> person_id;
  std::string name;
  std::string role;
  std::optional<std::string> id_card_or_code;
  std::optional<std::string> contact_info;
  std::optional<bool> is_our_client;
};

// Edits a person by identifier, or by exact (normalised) name, or adds a
// new "per_" person; the role is locked. Answers the stored person.
// Failure: "主体名称不能为空", "不支持的主体角色类型: {role}", the open message,
// "未找到对应当事人记录: {id}", "更新主体信息失败: …", "提升已有主体角色失败: …",
// "新增主体失败: …" or "读取已保存主体失败: …".
Result<PersonItem> upsert_manual_person(const std::filesystem::path& db_path, std::string_view case_id,
                                        const ManualPerson& p);

// Up to eight distinct, trimmed names of the case's clients in identifier
// order. Never fails: a database failure gives an empty list.
std::vector<std::string> list_case_client_names(const std::filesystem::path& db_path, std::string_view case_id);

}  // namespace db
