// Documents of a case as the document sidebar and the case overview list
// them: DocumentItem with its page and review counters.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "util/json.h"

namespace db {

struct DocumentItem {
  std::string doc_id;
  std::string doc_title;
  std::optional<std::string> doc_type;
  std::optional<std::int64_t> page_start;
  std::optional<std::int64_t> page_end;
  std::optional<std::string> markdown_rel_path;
  std::optional<std::string> file_name;
  std::optional<std::string> file_rel_path;
  std::int64_t page_count = 0;
  std::int64_t pending_count = 0;
  std::int64_t low_confidence_pending_count = 0;
  std::string entity_scope_status = "auto";
  std::int64_t pending_entity_count = 0;
  std::vector<std::string> pending_entity_preview;
};

util::OrderedJson to_json(const DocumentItem& d);
util::OrderedJson to_json(const std::vector<DocumentItem>& list);

// The document item query, from documents d LEFT JOIN raw_files rf, without
// WHERE; users append " WHERE d.case_id = ?1 ORDER BY d.doc_title ASC" or
// " WHERE d.id = ?1".
extern const std::string_view DOCUMENT_ITEM_SELECT;

// Maps one row. Failure: the database error of the first required column
// (id, title, the three counters) or optional column of the wrong type; the
// scope status, entity count and preview fall back to their defaults.
Result<DocumentItem> row_to_document_item(const Statement& st);

// The case's documents by title. Failure: the open message or the bare
// database error of the statement or of the first row that cannot be read.
Result<std::vector<DocumentItem>> list_documents(const std::filesystem::path& db_path, std::string_view case_id);

// Sets the trimmed title and type ("other" when absent or blank) of the
// document with that identifier, whatever its case, and answers it re-read.
// Failure: "文书名称不能为空" before anything is opened, the open message,
// "更新文书失败: {error}", "文书不存在: {doc_id}", or the bare error of the
// re-read (the change then stays stored).
Result<DocumentItem> update_document(const std::filesystem::path& db_path, std::string_view doc_id,
                                     std::string_view title, const std::optional<std::string>& type);

// Deletes the document with its pages, blocks, pending verifications and
// events, and its source file row when no other document uses it, in one
// write transaction (rows that cascade from pages and blocks go with them);
// answers the document's case. Failure: the open message, the bare error of
// BEGIN, "文书不存在: {doc_id}", "删除文书页面失败: …", "删除文书切片失败: …",
// "删除文书记录失败: …", the bare error of the other statements, or
// "提交删除事务失败: …"; any failure leaves the vault unchanged.
Result<std::string> delete_document(const std::filesystem::path& db_path, std::string_view doc_id);

// Records the entity admission status ("auto", "approved" or "excluded",
// after trimming) of the listed documents of the case, in one write
// transaction, and answers how many rows changed. Blank identifiers and
// documents of other cases change nothing. "approved" on at least one row
// also clears the case's redaction-scan marks. Failure:
// "无效的文件主体准入状态: {status}" first of all, then the open message,
// "开启主体策略更新事务失败: …", "更新文件主体准入状态失败: …" or
// "提交主体策略更新事务失败: …"; no change stays on failure. An empty list
// answers 0 without opening the vault.
Result<std::uint64_t> update_documents_entity_scope(const std::filesystem::path& db_path, std::string_view case_id,
                                                    const std::vector<std::string>& doc_ids, std::string_view status);

// `text` made literal for LIKE ... ESCAPE '\': "\" doubled, then "%" and "_"
// escaped.
std::string escape_like(std::string_view text);

}  // namespace db
