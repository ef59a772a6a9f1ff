// Changes to documents: title and type, deletion with everything hanging on
// the document, and the entity admission status.
#include "db/case_summary.h"
#include "db/documents.h"
#include "db/row.h"
#include "db/vault.h"
#include "util/text.h"

namespace db {

// The input is checked before the vault is opened, so a blank title costs no database work. The
// update and the re-read share one connection but no transaction: the update is stored as soon as
// it runs.
Result<DocumentItem> update_document(const std::filesystem::path& db_path, std::string_view doc_id,
                                     std::string_view title, const std::optional<std::string>& type) {
  const std::string clean_title = util::trim(title);
  if (clean_title.empty()) return std::unexpected(std::string("文书名称不能为空"));
  std::string clean_type = type ? util::trim(*type) : std::string();
  // An absent type and a blank one meet here: nothing given and "  " both arrive as "" and are
  // stored as "other", so a caller cannot clear the type.
  if (clean_type.empty()) clean_type = "other";

  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto changed =
      conn->execute("UPDATE documents SET doc_title = ?1, doc_type = ?2 WHERE id = ?3", clean_title, clean_type, doc_id);
  if (!changed) return std::unexpected("更新文书失败: " + changed.error());
  // SQLite counts the rows matched by the WHERE, also when the new values equal the old ones. Zero
  // therefore means that the identifier is unknown, not that nothing differed.
  if (*changed == 0) return std::unexpected("文书不存在: " + std::string(doc_id));

  auto st = conn->query(std::string(DOCUMENT_ITEM_SELECT) + " WHERE d.id = ?1", doc_id);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(std::string(kNoRows));
  return row_to_document_item(*st);
}

namespace {

// One deletion step: its statement and the prefix of its failure ("" for
// the bare database error).
struct DeleteStep {
  const char* sql;
  const char* prefix;
};

// Run in this order with the document identifier as ?1. The rows that point at the document go
// first and the document itself last; a table added later that holds a doc_id belongs before the
// final entry.
constexpr DeleteStep kDeleteSteps[] = {
    {"DELETE FROM pages WHERE doc_id = ?1", "删除文书页面失败: "},
    {"DELETE FROM blocks WHERE doc_id = ?1", "删除文书切片失败: "},
    {"DELETE FROM pending_verifications WHERE doc_id = ?1", ""},
    {"DELETE FROM entities_events WHERE doc_id = ?1", ""},
    {"DELETE FROM documents WHERE id = ?1", "删除文书记录失败: "},
};

// Deletes the source file row when no document uses it any more.
Status drop_unused_raw_file(Connection& conn, const std::string& raw_file_id) {
  // Counts what is left after the document's own row is gone. With two documents on one source
  // file, deleting the first finds 1 and keeps the row; deleting the second finds 0 and removes
  // it.
  auto users = conn.query_value<std::int64_t>("SELECT COUNT(*) FROM documents WHERE raw_file_id = ?1", raw_file_id);
  if (!users) return std::unexpected(users.error());
  if (users->value_or(0) != 0) return {};
  auto gone = conn.execute("DELETE FROM raw_files WHERE id = ?1", raw_file_id);
  if (!gone) return std::unexpected(gone.error());
  return {};
}

}  // namespace

Result<std::string> delete_document(const std::filesystem::path& db_path, std::string_view doc_id) {
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  // Immediate: the read below and the writes after it share one snapshot, so
  // an engine commit in between cannot turn the first write into BUSY.
  auto tx = Transaction::immediate(*conn);
  if (!tx) return std::unexpected(tx.error());

  // Both values are read before the deletions, because afterwards the row that holds them no
  // longer exists.
  std::string case_id;
  std::optional<std::string> raw_file_id;
  {
    auto st = conn->query("SELECT case_id, raw_file_id FROM documents WHERE id = ?1", doc_id);
    auto row = st ? st->step() : Result<bool>(std::unexpected(st.error()));
    std::string err;
    // A failed query, a missing row and an unreadable column all end in the same message. The
    // tests depend on their order: row::text may touch the statement only once a row has been
    // read.
    if (!row || !*row || !row::take(row::text(*st, "case_id"), case_id, err) ||
        !row::take(row::opt_text(*st, "raw_file_id"), raw_file_id, err))
      return std::unexpected("文书不存在: " + std::string(doc_id));
  }

  for (const auto& step : kDeleteSteps) {
    auto r = conn->execute(step.sql, doc_id);
    // Returning here leaves the transaction uncommitted, so the steps that already ran do not
    // stay.
    if (!r) return std::unexpected(step.prefix + r.error());
  }
  // Must follow the steps above: while the document row still existed it would count as a user of
  // its own source file, and the file's row would be kept.
  if (raw_file_id) {
    if (auto r = drop_unused_raw_file(*conn, *raw_file_id); !r) return std::unexpected(r.error());
  }
  if (auto r = tx->commit(); !r) return std::unexpected("提交删除事务失败: " + r.error());
  return case_id;
}

Result<std::uint64_t> update_documents_entity_scope(const std::filesystem::path& db_path, std::string_view case_id,
                                                    const std::vector<std::string>& doc_ids, std::string_view status) {
  const std::string clean_status = util::trim(status);
  // The comparison is exact apart from the trimming: " approved " passes, "Approved" is refused.
  if (clean_status != "auto" && clean_status != "approved" && clean_status != "excluded")
    return std::unexpected("无效的文件主体准入状态: " + clean_status);
  if (doc_ids.empty()) return 0;

  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto tx = Transaction::immediate(*conn);
  if (!tx) return std::unexpected("开启主体策略更新事务失败: " + tx.error());

  std::uint64_t total = 0;
  for (const auto& raw_id : doc_ids) {
    const std::string id = util::trim(raw_id);
    if (id.empty()) continue;
    // The case is part of the condition, so an identifier from another case matches no row and
    // adds 0. An identifier listed twice is updated twice and adds 2 to the total.
    auto changed = conn->execute("UPDATE documents SET entity_scope_status = ?1 WHERE case_id = ?2 AND id = ?3",
                                 clean_status, case_id, id);
    if (!changed) return std::unexpected("更新文件主体准入状态失败: " + changed.error());
    total += static_cast<std::uint64_t>(*changed);
  }
  // With a total of 0 no document of this case was admitted, so its scan marks stay. The reset
  // runs before the commit and lands together with the new statuses; its own result is ignored and
  // does not stop them from being stored.
  if (clean_status == "approved" && total > 0) {
    // Admitted parties change what a redaction scan would find.
    (void)conn->execute("UPDATE cases SET redaction_scanned_at = NULL, redaction_scanned_blocks = 0 WHERE id = ?1",
                        case_id);
  }
  if (auto r = tx->commit(); !r) return std::unexpected("提交主体策略更新事务失败: " + r.error());
  return total;
}

}  // namespace db
