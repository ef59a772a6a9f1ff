/*
 * Maintains an ordered table of group names beside the group name text held on each case. That
 * text is the only link between the two tables, so renaming or deleting a group changes both in
 * one transaction. The edits trim their input and open their own connection, and those that work
 * on the group itself finish by returning the list from query_case_groups_conn. That listing also
 * writes: a name found only on cases gets a row of its own, so case_groups catches up whenever the
 * list is read.
 */
#include "db/case_groups.h"

#include <set>

#include "db/vault.h"
#include "util/text.h"

namespace db {

namespace {

// Counted with util::scalar_count rather than in bytes, so 48 Chinese characters (144 bytes in
// UTF-8) still fit. kTooLong spells out the same number and has to change with it.
constexpr std::size_t kMaxGroupName = 48;
constexpr const char* kEmptyName = "分组名称不能为空";
constexpr const char* kTooLong = "分组名称请控制在 48 个字符以内";
// An existing name counts as success: OR IGNORE skips the row, and the stored sort_order stays as
// it was.
constexpr const char* kInsertGroup = "INSERT OR IGNORE INTO case_groups (name, sort_order) VALUES (?1, ?2)";

// COALESCE covers the empty table, where MAX is NULL: -1 + 1 gives 0. With orders 0, 1 and 5 the
// answer is 6, as gaps are not refilled. A failed query also answers 0.
std::int64_t next_sort_order(Connection& conn) {
  auto v = conn.query_value<std::int64_t>("SELECT COALESCE(MAX(sort_order), -1) + 1 FROM case_groups");
  return v && *v ? **v : 0;
}

// Runs the statements of `body` in one transaction; any failure rolls back.
template <class Body>
Result<std::vector<std::string>> in_transaction(Connection& conn, Body body) {
  // An immediate transaction takes SQLite's write lock at the start, so what `body` reads cannot
  // be changed by another writer before it writes.
  auto tx = Transaction::immediate(conn);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = body(); !r) return std::unexpected(r.error());  // the transaction rolls back
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  // The list is read after the commit, so rows the listing adds are not part of the transaction.
  return query_case_groups_conn(conn);
}

}  // namespace

std::vector<std::string> query_case_groups_conn(Connection& conn) {
  std::vector<std::string> out;
  // Holds trimmed names across both passes; of two rows that differ only in padding, the one
  // earlier in the order wins.
  std::set<std::string> seen;
  if (auto st = conn.prepare(
          "SELECT name FROM case_groups WHERE TRIM(name) != '' ORDER BY sort_order ASC, created_at ASC, name ASC")) {
    while (true) {
      auto row = st->step();
      // An error while stepping ends the loop just like the last row, and the names read so far
      // are kept.
      if (!row || !*row) break;
      if (st->column_type(0) != SQLITE_TEXT) continue;
      std::string name = util::trim(st->get<std::string>(0));
      if (!name.empty() && seen.insert(name).second) out.push_back(std::move(name));
    }
  }
  std::vector<std::string> case_only;
  if (auto st = conn.prepare(
          "SELECT DISTINCT TRIM(group_name) FROM cases WHERE group_name IS NOT NULL AND TRIM(group_name) != '' "
          "ORDER BY group_name ASC")) {
    while (true) {
      auto row = st->step();
      if (!row || !*row) break;
      if (st->column_type(0) != SQLITE_TEXT) continue;
      case_only.push_back(st->get<std::string>(0));
    }
  }
  // The reading statement is finished before the inserts.
  for (const auto& raw : case_only) {
    std::string name = util::trim(raw);
    // SQL TRIM strips only spaces, so the name is trimmed again here before it is compared with
    // the stored ones.
    if (name.empty() || !seen.insert(name).second) continue;
    (void)conn.execute(kInsertGroup, name, static_cast<std::int64_t>(out.size()));
    // The insert above uses the size before this push as sort_order: after three listed names the
    // next one gets 3. Its result is ignored, so the name is listed even when storing it fails.
    out.push_back(std::move(name));
  }
  return out;
}

Result<std::vector<std::string>> create_case_group(const std::filesystem::path& db_path, std::string_view name) {
  const std::string n = util::trim(name);
  if (n.empty()) return std::unexpected(kEmptyName);
  if (util::scalar_count(n) > kMaxGroupName) return std::unexpected(kTooLong);
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  if (auto r = conn->execute(kInsertGroup, n, next_sort_order(*conn)); !r)
    return std::unexpected("创建案件分组失败: " + r.error());
  return query_case_groups_conn(*conn);
}

Result<std::vector<std::string>> rename_case_group(const std::filesystem::path& db_path, std::string_view old_name,
                                                   std::string_view new_name) {
  const std::string from = util::trim(old_name), to = util::trim(new_name);
  if (from.empty() || to.empty()) return std::unexpected(kEmptyName);
  // Only the new name is measured, so a stored name that is too long can still be renamed.
  if (util::scalar_count(to) > kMaxGroupName) return std::unexpected(kTooLong);
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  // Must come before the transaction: with equal names the insert would be ignored and the DELETE
  // would then remove the group's only row.
  if (from == to) return query_case_groups_conn(*conn);
  return in_transaction(*conn, [&]() -> Status {
    // The new name inherits the old position. A name without a row of its own gives 0.
    auto place = conn->query_value<std::int64_t>("SELECT sort_order FROM case_groups WHERE name = ?1", from);
    const std::int64_t sort_order = place && *place ? **place : 0;
    // When `to` already exists this insert is ignored, which makes the rename a merge: A at 2
    // renamed to B at 5 leaves B at 5.
    if (auto r = conn->execute(kInsertGroup, to, sort_order); !r)
      return std::unexpected("重命名分组失败: " + r.error());
    if (auto r = conn->execute("DELETE FROM case_groups WHERE name = ?1", from); !r)
      return std::unexpected("清理旧分组失败: " + r.error());
    if (auto r = conn->execute(
            "UPDATE cases SET group_name = ?1, updated_at = CURRENT_TIMESTAMP WHERE TRIM(group_name) = ?2", to, from);
        !r)
      return std::unexpected("更新案件分组失败: " + r.error());
    return {};
  });
}

Result<std::vector<std::string>> delete_case_group(const std::filesystem::path& db_path, std::string_view name) {
  const std::string n = util::trim(name);
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  // Without this return, the UPDATE below would match each case whose group is already '' and
  // change its updated_at.
  if (n.empty()) return query_case_groups_conn(*conn);
  return in_transaction(*conn, [&]() -> Status {
    if (auto r = conn->execute("DELETE FROM case_groups WHERE name = ?1", n); !r)
      return std::unexpected("删除分组失败: " + r.error());
    // Has to accompany the DELETE: a case still carrying the name would make the next listing
    // store the group again.
    if (auto r = conn->execute(
            "UPDATE cases SET group_name = '', updated_at = CURRENT_TIMESTAMP WHERE TRIM(group_name) = ?1", n);
        !r)
      return std::unexpected("重置组内案件为未分组失败: " + r.error());
    return {};
  });
}

Result<CaseSummary> set_case_group(const std::filesystem::path& db_path, std::string_view case_id,
                                   const std::optional<std::string>& group_name) {
  // Absent and blank both become '', which passes the length check and skips the group insert.
  const std::string n = group_name ? util::trim(*group_name) : std::string();
  if (util::scalar_count(n) > kMaxGroupName) return std::unexpected(kTooLong);
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  if (!n.empty()) (void)conn->execute(kInsertGroup, n, next_sort_order(*conn));
  auto changed =
      conn->execute("UPDATE cases SET group_name = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2", n, case_id);
  if (!changed) return std::unexpected("设置案件分组失败: " + changed.error());
  // SQLite counts matched rows even when the values stay equal, so 0 means no such id, not an
  // unchanged group.
  if (*changed == 0) return std::unexpected("案件不存在: " + std::string(case_id));
  return read_case_summary(*conn, case_id);
}

}  // namespace db
