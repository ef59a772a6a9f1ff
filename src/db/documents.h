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

// `text` made literal for LIKE ... ESCAPE '\': "\" doubled, then "%" and "_"
// escaped.
std::string escape_like(std::string_view text);

}  // namespace db
