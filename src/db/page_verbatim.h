// The lawyer's correction of, or addition to, a page's verbatim text block.
#pragma once

#include <filesystem>
#include <string_view>

#include "db/page_detail.h"

namespace db {

// Edits the page's verbatim block ("verbatim_text" or "verbatim_body"
// first, else the block of lowest index) or, when the page has no block at
// all, inserts one. Mode "replace" (ASCII case ignored) replaces the text;
// any other mode appends it after a blank line, unless the block's text is
// empty or "无". The edited block's cached translations are dropped. Answers
// the page re-read. Failure: "识别文本为空，未执行写入" before anything is
// opened; the open message; "未找到目标页面: {error}"; the bare error of
// the block lookup (nothing is written then); "写入页面正文块失败: …";
// "新建页面正文块失败: …"; the messages of get_document_page. Statements run
// one by one: what was written before a failure stays.
Result<PageDetail> update_page_verbatim_block(const std::filesystem::path& db_path, std::string_view case_id,
                                              std::string_view page_id, std::string_view mode, std::string_view text);

}  // namespace db
