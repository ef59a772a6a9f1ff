/*
 * Assembles what the reader needs for one page from several queries on a single connection and
 * turns it into JSON. get_document_page lists the document's page numbers, settles which page to
 * show, then reads that page's row, whose page_id in turn selects the blocks and the review items.
 * The order matters, because each step uses what an earlier one put into the PageDetail. Reading
 * direction and source extension are derived from the stored values without further queries.
 * Errors travel up as strings and the first one ends the assembly, so a half-filled page is not
 * returned.
 */
#include "db/page_detail.h"

#include <algorithm>
#include <span>

#include "db/case_summary.h"
#include "db/doc_source.h"
#include "db/row.h"
#include "db/vault.h"
#include "util/text.h"

namespace db {

namespace {

// Upper bound on the review items loaded with one page. The listing puts pending items first, so a
// page with more than 100 loses confirmed or ignored ones before any pending one.
constexpr std::int64_t kPagePendingLimit = 100;

// Marks that place vertical text on part of a page only: binding line,
// seals, margins, headers and footers, "partial".
constexpr std::string_view kLocalMarks[] = {"装订线", "印章", "公章", "骑缝章", "页边", "侧边", "页眉", "页脚", "局部"};
// Words for a page set vertically as a whole (Chinese and Japanese).
constexpr std::string_view kWholePageVertical[] = {"全文竖排", "通篇竖排", "正文竖排", "整体竖排", "竖排古籍",
                                                   "縦書",     "縦組",     "右開き",   "右起"};

// A plain byte search is enough for the Chinese and Japanese words, because in valid UTF-8 no
// character's encoding can begin inside another's. An empty text matches nothing, as no word in
// the lists is empty.
bool contains_any(std::string_view text, std::span<const std::string_view> words) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

// The ascending order is what lets the caller take the front element as the document's first page.
// An unknown document, or one of another case, gives an empty list and not an error.
Result<std::vector<std::int64_t>> page_numbers(Connection& conn, std::string_view case_id, std::string_view doc_id) {
  auto st = conn.query("SELECT seq_page_num FROM pages WHERE case_id = ?1 AND doc_id = ?2 ORDER BY seq_page_num ASC",
                       case_id, doc_id);
  if (!st) return std::unexpected(st.error());
  std::vector<std::int64_t> out;
  while (true) {
    // A step has three outcomes: an error, true for a row, and false once the rows are used up,
    // which is the only successful way out of the loop.
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto n = row::integer(*st, "seq_page_num");
    if (!n) return std::unexpected(n.error());
    out.push_back(*n);
  }
}

// The page row into `p`; the stored direction and the layout overview are
// read only to derive the reading direction.
Status read_page_row(Connection& conn, std::string_view case_id, std::string_view doc_id,
                                                 PageDetail& p) {
  // The caller must have set seq_page_num in `p`, since it is the third bound value. The inner
  // join drops a page whose document row is gone, which then reads as no row, while the left join
  // keeps a page without a raw file. COALESCE prefers the document's raw file to the page's own.
  auto st = conn.query(
      "SELECT p.id AS page_id, d.doc_title, d.doc_type, p.printed_page_label, p.overprint_num, p.image_rel_path, "
      "p.width, p.height, p.orientation, p.reading_direction, p.layout_overview, rf.file_name, rf.file_rel_path "
      "FROM pages p JOIN documents d ON d.id = p.doc_id "
      "LEFT JOIN raw_files rf ON rf.id = COALESCE(d.raw_file_id, p.raw_file_id) "
      "WHERE p.case_id = ?1 AND p.doc_id = ?2 AND p.seq_page_num = ?3 LIMIT 1",
      case_id, doc_id, p.seq_page_num);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(std::string(kNoRows));
  std::string err;
  // The chain stops at the first column that fails, so `err` holds that column's message and the
  // later fields keep their defaults.
  const bool ok = row::take(row::text(*st, "page_id"), p.page_id, err) &&
                  row::take(row::text(*st, "doc_title"), p.doc_title, err) &&
                  row::take(row::opt_text(*st, "doc_type"), p.doc_type, err) &&
                  row::take(row::opt_text(*st, "printed_page_label"), p.printed_page_label, err) &&
                  row::take(row::opt_text(*st, "overprint_num"), p.overprint_num, err) &&
                  row::take(row::text(*st, "image_rel_path"), p.image_rel_path, err) &&
                  row::take(row::integer(*st, "width"), p.width, err) &&
                  row::take(row::integer(*st, "height"), p.height, err) &&
                  row::take(row::integer(*st, "orientation"), p.orientation, err);
  if (!ok) return std::unexpected(err);
  // The file columns stay outside the chain and have no error to report, so a page without a raw
  // file still loads, with both fields absent.
  p.source_file_name = row::text_or_absent(*st, "file_name");
  p.source_file_rel_path = row::text_or_absent(*st, "file_rel_path");
  p.reading_direction = derive_reading_direction(row::text_or_absent(*st, "reading_direction"),
                                                 row::text_or_absent(*st, "layout_overview"));
  return {};
}

// The statement must stand on a row of the page_blocks query, as the columns are fetched by the
// names used there. One block that cannot be read fails the whole page, since page_blocks passes
// the error on instead of skipping the row.
Result<PageBlock> read_block(const Statement& st) {
  PageBlock b;
  std::string err;
  std::optional<BBox> box;
  const bool ok = row::take(row::text(st, "id"), b.block_id, err) &&
                  row::take(row::integer(st, "block_index"), b.block_index, err) &&
                  row::take(row::opt_text(st, "section_key"), b.section_key, err) &&
                  row::take(row::text(st, "block_type"), b.block_type, err) &&
                  row::take(row::text(st, "content_text"), b.content_text, err) &&
                  row::take(row::text(st, "content_markdown"), b.content_markdown, err) &&
                  row::take(read_bbox(st), b.bbox, err) &&
                  row::take(row::opt_integer(st, "timestamp_start_ms"), b.timestamp_start_ms, err) &&
                  row::take(row::opt_integer(st, "timestamp_end_ms"), b.timestamp_end_ms, err);
  if (!ok) return std::unexpected(err);
  return b;
}

Result<std::vector<PageBlock>> page_blocks(Connection& conn, std::string_view page_id) {
  // Markdown gives way to the plain text only when it is NULL; an empty string stays empty. The
  // rowid breaks ties between blocks of equal block_index, so their order does not change from one
  // read to the next.
  auto st = conn.query(
      "SELECT id, block_index, section_key, block_type, content_text, "
      "COALESCE(content_markdown, content_text) AS content_markdown, bbox_x1, bbox_y1, bbox_x2, bbox_y2, "
      "timestamp_start_ms, timestamp_end_ms FROM blocks WHERE page_id = ?1 ORDER BY block_index ASC, rowid ASC",
      page_id);
  if (!st) return std::unexpected(st.error());
  std::vector<PageBlock> out;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto b = read_block(*st);
    if (!b) return std::unexpected(b.error());
    out.push_back(std::move(*b));
  }
}

// The UTF-8 check comes before trimming and lower-casing, so those work on valid text only. A file
// named "Scan.PDF " gives "pdf".
std::optional<std::string> extension_of(std::string_view path) {
  const auto ext = name_extension(path);
  if (!ext || !util::is_valid_utf8(*ext)) return std::nullopt;
  std::string clean = util::ascii_lower(util::trim(*ext));
  // An extension made of blanks is empty after trimming and counts as none.
  if (clean.empty()) return std::nullopt;
  return clean;
}

}  // namespace

// The order of the assignments is the order of the keys in the output, so a new field has to be
// added at its place here as well as in the struct.
util::OrderedJson to_json(const PageBlock& b) {
  util::OrderedJson j = util::OrderedJson::object();
  j["block_id"] = b.block_id;
  j["block_index"] = b.block_index;
  j["section_key"] = util::or_null(b.section_key);
  j["block_type"] = b.block_type;
  j["content_text"] = b.content_text;
  j["content_markdown"] = b.content_markdown;
  j["bbox"] = to_json(b.bbox);
  j["timestamp_start_ms"] = util::or_null(b.timestamp_start_ms);
  j["timestamp_end_ms"] = util::or_null(b.timestamp_end_ms);
  return j;
}

util::OrderedJson to_json(const PageDetail& p) {
  util::OrderedJson j = util::OrderedJson::object();
  j["case_id"] = p.case_id;
  j["doc_id"] = p.doc_id;
  j["doc_title"] = p.doc_title;
  j["doc_type"] = util::or_null(p.doc_type);
  j["page_id"] = p.page_id;
  j["seq_page_num"] = p.seq_page_num;
  j["total_doc_pages"] = p.total_doc_pages;
  j["page_numbers_in_doc"] = p.page_numbers_in_doc;
  j["printed_page_label"] = util::or_null(p.printed_page_label);
  j["overprint_num"] = util::or_null(p.overprint_num);
  j["image_rel_path"] = p.image_rel_path;
  j["width"] = p.width;
  j["height"] = p.height;
  j["orientation"] = p.orientation;
  j["reading_direction"] = p.reading_direction;
  j["source_file_name"] = util::or_null(p.source_file_name);
  j["source_file_rel_path"] = util::or_null(p.source_file_rel_path);
  j["source_ext"] = util::or_null(p.source_ext);
  util::OrderedJson blocks = util::OrderedJson::array();
  for (const auto& b : p.blocks) blocks.push_back(to_json(b));
  j["blocks"] = std::move(blocks);
  // Uses the overload for a whole list, so a page without review items gets an empty array and not
  // null.
  j["pending_verifications"] = to_json(p.pending_verifications);
  return j;
}

// The stored direction settles the matter only when it says vertical_rl. Any other stored value,
// "ltr" included, still lets the overview text turn the page vertical.
std::string derive_reading_direction(const std::optional<std::string>& stored,
                                     const std::optional<std::string>& layout_overview) {
  if (stored && util::trim(*stored) == "vertical_rl") return "vertical_rl";
  const std::string_view overview = layout_overview ? std::string_view(*layout_overview) : std::string_view();
  // A single local mark anywhere in the overview overrules the whole-page words: "正文竖排" gives
  // vertical_rl, but "正文竖排，页边有印章" gives ltr, because it also contains 页边 and 印章.
  if (contains_any(overview, kWholePageVertical) && !contains_any(overview, kLocalMarks)) return "vertical_rl";
  return "ltr";
}

std::optional<std::string> source_extension(const std::optional<std::string>& name,
                                            const std::optional<std::string>& rel_path) {
  // A present name decides alone, even when it has no usable extension: name "scan" with path
  // "a/scan.pdf" gives nothing, not "pdf".
  if (name) return extension_of(*name);
  if (rel_path) return extension_of(*rel_path);
  return std::nullopt;
}

Result<PageDetail> get_document_page(const std::filesystem::path& db_path, std::string_view case_id,
                                     std::string_view doc_id, std::int64_t seq_page_num) {
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto numbers = page_numbers(*conn, case_id, doc_id);
  if (!numbers) return std::unexpected(numbers.error());
  // This test has to precede the call of front() below, which needs a list that is not empty.
  if (numbers->empty()) return std::unexpected("文书 " + std::string(doc_id) + " 暂无页面数据");

  PageDetail p;
  p.case_id = std::string(case_id);
  p.doc_id = std::string(doc_id);
  // With pages 1, 2 and 5, a request for 5 gives 5 and a request for 3 falls back to 1. The
  // seq_page_num in the result therefore tells the caller which page was really read.
  const bool has_requested = std::ranges::find(*numbers, seq_page_num) != numbers->end();
  p.seq_page_num = has_requested ? seq_page_num : numbers->front();
  // Taken before the list is moved away in the next statement. It counts page rows, so pages 1, 2
  // and 5 give 3, not 5.
  p.total_doc_pages = static_cast<std::int64_t>(numbers->size());
  p.page_numbers_in_doc = std::move(*numbers);

  // Relies on the page number settled above and fills in page_id, which both the block query and
  // the review listing need.
  if (auto r = read_page_row(*conn, case_id, doc_id, p); !r) return std::unexpected("读取页面失败: " + r.error());
  p.source_ext = source_extension(p.source_file_name, p.source_file_rel_path);

  auto blocks = page_blocks(*conn, p.page_id);
  if (!blocks) return std::unexpected(blocks.error());
  p.blocks = std::move(*blocks);

  // Reuses the case-wide listing, narrowed to this document and page, so the items keep the order
  // they have there.
  auto pending = query_pending_internal(*conn, case_id, "all", std::nullopt, std::string(doc_id), p.page_id,
                                        kPagePendingLimit);
  if (!pending) return std::unexpected(pending.error());
  p.pending_verifications = std::move(*pending);
  return p;
}

Result<std::pair<std::string, std::string>> get_page_image_and_dir(const std::filesystem::path& db_path,
                                                                   std::string_view case_id,
                                                                   std::string_view page_id) {
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto st = conn->query(
      "SELECT image_rel_path, COALESCE(reading_direction, 'ltr') AS reading_direction FROM pages "
      "WHERE id = ?1 AND case_id = ?2",
      page_id, case_id);
  // Folds a failed query into `row`, so that one check covers query and step alike and both errors
  // get the same prefix. Once that check has passed, `st` is known to hold a statement.
  auto row = st ? st->step() : Result<bool>(std::unexpected(st.error()));
  if (!row) return std::unexpected("查询页面原件路径失败: " + row.error());
  if (!*row) return std::unexpected(std::string("查询页面原件路径失败: ") + kNoRows);
  std::pair<std::string, std::string> out;
  std::string err;
  if (!row::take(row::text(*st, "image_rel_path"), out.first, err) ||
      !row::take(row::text(*st, "reading_direction"), out.second, err))
    return std::unexpected("查询页面原件路径失败: " + err);
  return out;
}

}  // namespace db
