/*
 * Holds what the searches share for their hits: the column list and joins for the SELECT, the
 * reading of a row into a SearchHit and the conversion of results to JSON. A query built from
 * kHitColumns and kHitJoins yields the names that read_hit_fields asks for; the row readers then
 * add text, box, scores and source.
 */
#include "db/search/hits.h"

#include "db/row.h"
#include "db/search/snippet.h"

namespace db {

// Reads go by name, so the order here is free but the names are not: without the alias, b.id would
// not be found as block_id. The table aliases b, p and d must match the query's FROM and
// kHitJoins.
const char* const kHitColumns =
    "b.id AS block_id, b.doc_id, d.doc_title, d.doc_type, p.seq_page_num, p.printed_page_label, "
    "p.overprint_num, p.image_rel_path, b.section_key, b.block_type, b.content_text, "
    "b.bbox_x1, b.bbox_y1, b.bbox_x2, b.bbox_y2";
// Left joins keep a block that has no page or document; its joined columns are then NULL, which is
// why they are read as optional.
const char* const kHitJoins = "LEFT JOIN pages p ON p.id = b.page_id LEFT JOIN documents d ON d.id = b.doc_id";

util::OrderedJson to_json(const SearchHit& h) {
  util::OrderedJson j = util::OrderedJson::object();
  j["block_id"] = h.block_id;
  j["doc_id"] = util::or_null(h.doc_id);
  j["doc_title"] = util::or_null(h.doc_title);
  j["doc_type"] = util::or_null(h.doc_type);
  j["seq_page_num"] = util::or_null(h.seq_page_num);
  j["printed_page_label"] = util::or_null(h.printed_page_label);
  j["overprint_num"] = util::or_null(h.overprint_num);
  j["image_rel_path"] = util::or_null(h.image_rel_path);
  j["section_key"] = util::or_null(h.section_key);
  j["block_type"] = h.block_type;
  j["bm25_score"] = util::or_null(h.bm25_score);
  j["semantic_score"] = util::or_null(h.semantic_score);
  j["match_source"] = h.match_source;
  j["bbox"] = to_json(h.bbox);
  j["snippet"] = h.snippet;
  return j;
}

util::OrderedJson to_json(const SearchResponse& r) {
  util::OrderedJson hits = util::OrderedJson::array();
  for (const auto& h : r.hits) hits.push_back(to_json(h));
  util::OrderedJson j = util::OrderedJson::object();
  j["case_id"] = r.case_id;
  j["query"] = r.query;
  j["effective_mode"] = r.effective_mode;
  // Taken from the response and not counted from the hits, so the two may differ.
  j["total_hits"] = r.total_hits;
  j["hits"] = std::move(hits);
  return j;
}

// The chain stops at the first column that fails, leaving h partly filled and the reason in err; a
// caller must discard h when this returns false.
bool read_hit_fields(const Statement& st, SearchHit& h, std::string& err) {
  return row::take(row::text(st, "block_id"), h.block_id, err) &&
         row::take(row::opt_text(st, "doc_id"), h.doc_id, err) &&
         row::take(row::opt_text(st, "doc_title"), h.doc_title, err) &&
         row::take(row::opt_text(st, "doc_type"), h.doc_type, err) &&
         row::take(row::opt_integer(st, "seq_page_num"), h.seq_page_num, err) &&
         row::take(row::opt_text(st, "printed_page_label"), h.printed_page_label, err) &&
         row::take(row::opt_text(st, "overprint_num"), h.overprint_num, err) &&
         row::take(row::opt_text(st, "image_rel_path"), h.image_rel_path, err) &&
         row::take(row::opt_text(st, "section_key"), h.section_key, err) &&
         row::take(row::text(st, "block_type"), h.block_type, err);
}

// The query must supply bm25_score besides kHitColumns, since a missing column is an error while a
// NULL score is accepted. When several columns are faulty, the reading order decides which one is
// reported: text, box, common fields, then score.
Result<SearchHit> read_text_row(const Statement& st, const std::vector<std::string>& terms) {
  SearchHit h;
  std::string text, err;
  const bool ok = row::take(row::text(st, "content_text"), text, err) && row::take(read_bbox(st), h.bbox, err) &&
                  read_hit_fields(st, h, err) && row::take(row::opt_real(st, "bm25_score"), h.bm25_score, err);
  if (!ok) return std::unexpected(err);
  h.match_source = kMatchLexical;
  h.snippet = make_snippet(text, terms, kSnippetChars);
  return h;
}

}  // namespace db
