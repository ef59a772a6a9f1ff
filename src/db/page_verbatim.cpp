/*
 * Writes corrected or added text into one block of a page and returns the page as it then stands.
 * The page row is read first, both to establish that the page belongs to the case and to supply
 * the identifiers that an insert and the re-read need. A block found for the page is updated and
 * its cached translations deleted; otherwise a new block is inserted. The writing connection goes
 * out of scope before get_document_page opens its own.
 */
#include "db/page_verbatim.h"

#include "db/case_summary.h"
#include "db/row.h"
#include "db/vault.h"
#include "util/ids.h"
#include "util/text.h"

namespace db {

namespace {

struct PageRef {
  std::string doc_id;
  std::string raw_file_id;
  std::int64_t seq_page_num = 0;
};

// All three columns are required, so a page whose raw_file_id is NULL is refused even when an
// existing block would merely be updated.
Result<PageRef> read_page_ref(Connection& conn, std::string_view case_id, std::string_view page_id) {
  auto st = conn.query("SELECT doc_id, raw_file_id, seq_page_num FROM pages WHERE id = ?1 AND case_id = ?2", page_id,
                       case_id);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(std::string(kNoRows));
  PageRef p;
  std::string err;
  if (!row::take(row::text(*st, "doc_id"), p.doc_id, err) ||
      !row::take(row::text(*st, "raw_file_id"), p.raw_file_id, err) ||
      !row::take(row::integer(*st, "seq_page_num"), p.seq_page_num, err))
    return std::unexpected(err);
  return p;
}

struct BlockText {
  std::string id, text, markdown;
};

// The block to edit, nothing when the page has none. A failed lookup is an
// error, never "no block": a second verbatim block must not appear because
// the vault was busy.
Result<std::optional<BlockText>> find_verbatim_block(Connection& conn, std::string_view case_id,
                                                     std::string_view page_id) {
  // The CASE ranks the verbatim sections first whatever their index: a verbatim_body block at
  // index 7 wins over another section at index 1. A NULL section_key fails the IN test and ranks
  // with the others.
  auto st = conn.query(
      "SELECT id, COALESCE(content_text, ''), COALESCE(content_markdown, '') FROM blocks "
      "WHERE page_id = ?1 AND case_id = ?2 "
      "ORDER BY CASE WHEN section_key IN ('verbatim_text', 'verbatim_body') THEN 0 ELSE 1 END, block_index ASC "
      "LIMIT 1",
      page_id, case_id);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  // Success with an empty optional, which is what makes the caller insert a block.
  if (!*row) return std::optional<BlockText>();
  // Read by position, as the COALESCE columns have no alias, so the indexes must follow the SELECT
  // list.
  return std::optional<BlockText>(
      BlockText{st->get<std::string>(0), st->get<std::string>(1), st->get<std::string>(2)});
}

bool is_replace_mode(std::string_view mode) { return util::ascii_lower(mode) == "replace"; }

// The block's new plain text and Markdown.
std::pair<std::string, std::string> edited_texts(const BlockText& b, std::string_view mode, const std::string& text) {
  // Only the plain text decides. When it is blank or just 无, the Markdown is overwritten along
  // with it, whatever it holds.
  const std::string current = util::trim(b.text);
  if (is_replace_mode(mode) || current.empty() || current == "无") return {text, text};
  // Only trailing white space of the old text is cut, so "A\n" and "B" are joined by exactly one
  // blank line and leading indentation survives.
  return {util::trim_end(b.text) + "\n\n" + text, util::trim_end(b.markdown) + "\n\n" + text};
}

}  // namespace

Result<PageDetail> update_page_verbatim_block(const std::filesystem::path& db_path, std::string_view case_id,
                                              std::string_view page_id, std::string_view mode, std::string_view text) {
  const std::string clean = util::trim(text);
  if (clean.empty()) return std::unexpected(std::string("识别文本为空，未执行写入"));

  // Declared outside the inner scope because the re-read needs it after the connection is gone.
  PageRef page;
  {
    auto conn = open_conn(db_path);
    if (!conn) return std::unexpected(conn.error());
    auto ref = read_page_ref(*conn, case_id, page_id);
    if (!ref) return std::unexpected("未找到目标页面: " + ref.error());
    page = std::move(*ref);

    auto block = find_verbatim_block(*conn, case_id, page_id);
    if (!block) return std::unexpected(block.error());
    if (*block) {
      auto [new_text, new_markdown] = edited_texts(**block, mode, clean);
      auto done = conn->execute("UPDATE blocks SET content_text = ?1, content_markdown = ?2 WHERE id = ?3 AND case_id = ?4",
                                new_text, new_markdown, (*block)->id, case_id);
      if (!done) return std::unexpected("写入页面正文块失败: " + done.error());
      // No translation of the old text may survive it.
      (void)conn->execute("DELETE FROM page_block_translations WHERE block_id = ?1", (*block)->id);
    } else {
      // The same text fills the plain and the Markdown column. The section key verbatim_text makes
      // find_verbatim_block rank this block first at the next edit.
      auto done = conn->execute(
          "INSERT INTO blocks (id, raw_file_id, page_id, doc_id, case_id, block_index, section_key, block_type, "
          "content_text, content_markdown) VALUES (?1, ?2, ?3, ?4, ?5, 1, 'verbatim_text', 'paragraph', ?6, ?6)",
          util::new_id("blk_", 12), page.raw_file_id, page_id, page.doc_id, case_id, clean);
      if (!done) return std::unexpected("新建页面正文块失败: " + done.error());
    }
  }
  return get_document_page(db_path, case_id, page.doc_id, page.seq_page_num);
}

}  // namespace db
