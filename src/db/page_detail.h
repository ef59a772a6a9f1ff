// One page of a document as the reader shows it: identity and place in its
// document, image and size, reading direction, source file, blocks with
// their boxes and the page's review items. Only reads the vault.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/bbox.h"
#include "db/pending.h"
#include "db/sqlite.h"
#include "util/json.h"

namespace db {

struct PageBlock {
  std::string block_id;
  std::int64_t block_index = 0;
  std::optional<std::string> section_key;
  std::string block_type;
  std::string content_text;
  // The block's Markdown, or its plain text when the Markdown is NULL.
  std::string content_markdown;
  std::optional<BBox> bbox;
  std::optional<std::int64_t> timestamp_start_ms;
  std::optional<std::int64_t> timestamp_end_ms;
};

struct PageDetail {
  std::string case_id;
  std::string doc_id;
  std::string doc_title;
  std::optional<std::string> doc_type;
  std::string page_id;
  std::int64_t seq_page_num = 0;
  std::int64_t total_doc_pages = 0;
  std::vector<std::int64_t> page_numbers_in_doc;
  std::optional<std::string> printed_page_label;
  std::optional<std::string> overprint_num;
  std::string image_rel_path;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t orientation = 0;
  std::string reading_direction;  // "ltr" or "vertical_rl"
  std::optional<std::string> source_file_name;
  std::optional<std::string> source_file_rel_path;
  std::optional<std::string> source_ext;
  std::vector<PageBlock> blocks;
  std::vector<PendingItem> pending_verifications;
};

// Every key in field order, absent values as null.
util::OrderedJson to_json(const PageBlock& b);
util::OrderedJson to_json(const PageDetail& p);

// "vertical_rl" when the stored direction, trimmed, is exactly
// "vertical_rl"; otherwise "vertical_rl" when the layout overview names a
// whole-page vertical layout and no local marking (binding line, seal,
// margin, header, ...); else "ltr".
std::string derive_reading_direction(const std::optional<std::string>& stored,
                                     const std::optional<std::string>& layout_overview);

// The extension of a source file for the reader: of `name`, else of
// `rel_path` (last component, text after its last dot unless that dot
// begins it), trimmed and in ASCII lower case; nothing when absent, empty
// or not valid UTF-8.
std::optional<std::string> source_extension(const std::optional<std::string>& name,
                                            const std::optional<std::string>& rel_path);

// The page `seq_page_num` of the document in the case, or the document's
// first page when it has no page of that number. Failure: the open
// message; the bare error of the page list; "文书 {doc_id} 暂无页面数据"
// when the document has no page in the case; "读取页面失败: {error}" when
// the page row cannot be read (no row, a required column NULL or of
// another type); the bare error of the blocks; the pending listing's error.
Result<PageDetail> get_document_page(const std::filesystem::path& db_path, std::string_view case_id,
                                     std::string_view doc_id, std::int64_t seq_page_num);

// The page's image path and its stored reading direction ("ltr" when NULL,
// otherwise exactly as stored). Failure: the open message, or
// "查询页面原件路径失败: {error}" (a page of another case included).
Result<std::pair<std::string, std::string>> get_page_image_and_dir(const std::filesystem::path& db_path,
                                                                   std::string_view case_id,
                                                                   std::string_view page_id);

}  // namespace db
