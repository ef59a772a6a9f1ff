/*
 * Lists review items together with the document, page and block they point to, and records a
 * decision on a single item. One SELECT text serves both the filtered listing and the lookup by
 * identifier, so the same row reader works for either. An update checks the status, writes, makes
 * sure a row was hit and reads the item back on the same connection, so the caller gets what is
 * stored, including the time set by the database.
 */
#include "db/pending.h"

#include "db/review_filter.h"
#include "db/row.h"
#include "db/vault.h"

namespace db {

namespace {

// The 17 values of PendingItem in field order, without WHERE.
constexpr std::string_view kPendingSelect =
    "SELECT pv.id AS id, pv.case_id AS case_id, pv.doc_id AS doc_id, d.doc_title AS doc_title, "
    "pv.page_id AS page_id, p.seq_page_num AS seq_page_num, p.printed_page_label AS printed_page_label, "
    "p.overprint_num AS overprint_num, p.image_rel_path AS image_rel_path, pv.block_id AS block_id, "
    "b.section_key AS section_key, pv.item_category AS item_category, pv.prompt_message AS prompt_message, "
    "pv.status AS status, pv.lawyer_note AS lawyer_note, pv.verified_at AS verified_at, "
    "substr(COALESCE(b.content_text, ''), 1, 240) AS block_excerpt "
    "FROM pending_verifications pv "
    "LEFT JOIN documents d ON d.id = pv.doc_id "
    "LEFT JOIN pages p ON p.id = pv.page_id "
    "LEFT JOIN blocks b ON b.id = pv.block_id";

// SQLite sorts NULL first, so within a status the items without a document title lead. The
// identifier settles the remaining ties, which keeps the cut made by LIMIT the same from call to
// call.
constexpr std::string_view kPendingOrder =
    " ORDER BY CASE pv.status WHEN 'pending' THEN 0 WHEN 'confirmed' THEN 1 ELSE 2 END, "
    "d.doc_title ASC, p.seq_page_num ASC, pv.id ASC";

// Answers the case where the row was updated but is gone at the re-read, for example deleted in
// between over another connection.
constexpr const char* kNotFoundAfterUpdate = "更新后未找到待核对项";

// The query uses left joins, so what comes from the document, page or block is optional here,
// while the item's own id, case, category, message and status must be present.
Result<PendingItem> row_to_pending_item(const Statement& st) {
  using row::take;
  PendingItem p;
  std::string err;
  // The chain is evaluated for its effects alone. The first column that fails stops it and leaves
  // a message in `err`, which is the sole sign of failure tested below.
  take(row::text(st, "id"), p.id, err) &&
      take(row::text(st, "case_id"), p.case_id, err) &&
      take(row::opt_text(st, "doc_id"), p.doc_id, err) &&
      take(row::opt_text(st, "doc_title"), p.doc_title, err) &&
      take(row::opt_text(st, "page_id"), p.page_id, err) &&
      take(row::opt_integer(st, "seq_page_num"), p.seq_page_num, err) &&
      take(row::opt_text(st, "printed_page_label"), p.printed_page_label, err) &&
      take(row::opt_text(st, "overprint_num"), p.overprint_num, err) &&
      take(row::opt_text(st, "image_rel_path"), p.image_rel_path, err) &&
      take(row::opt_text(st, "block_id"), p.block_id, err) &&
      take(row::opt_text(st, "section_key"), p.section_key, err) &&
      take(row::text(st, "item_category"), p.item_category, err) &&
      take(row::text(st, "prompt_message"), p.prompt_message, err) &&
      take(row::text(st, "status"), p.status, err) &&
      take(row::opt_text(st, "lawyer_note"), p.lawyer_note, err) &&
      take(row::opt_text(st, "verified_at"), p.verified_at, err) &&
      take(row::opt_text(st, "block_excerpt"), p.block_excerpt, err);
  if (!err.empty()) return std::unexpected(err);
  return p;
}

// Runs a bound statement of kPendingSelect to its end.
Result<std::vector<PendingItem>> collect(Statement& st) {
  std::vector<PendingItem> out;
  while (true) {
    auto row = st.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto item = row_to_pending_item(st);
    // One unreadable row gives up the whole listing, so a caller does not mistake a shortened list
    // for a full one.
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
}

// One item by its identifier, whatever its place in its case's listing.
Result<std::optional<PendingItem>> read_pending_item(Connection& conn, std::string_view id) {
  auto st = conn.query(std::string(kPendingSelect) + " WHERE pv.id = ?1", id);
  if (!st) return std::unexpected(st.error());
  auto items = collect(*st);
  if (!items) return std::unexpected(items.error());
  // No match is a successful answer, kept apart from a database error so that the caller can word
  // its own message.
  if (items->empty()) return std::optional<PendingItem>();
  return std::optional<PendingItem>(std::move(items->front()));
}

}  // namespace

// Title, page number, labels, image path and section key are null both when the item names no such
// row and when the named row no longer exists.
util::OrderedJson to_json(const PendingItem& p) {
  util::OrderedJson j = util::OrderedJson::object();
  j["id"] = p.id;
  j["case_id"] = p.case_id;
  j["doc_id"] = util::or_null(p.doc_id);
  j["doc_title"] = util::or_null(p.doc_title);
  j["page_id"] = util::or_null(p.page_id);
  j["seq_page_num"] = util::or_null(p.seq_page_num);
  j["printed_page_label"] = util::or_null(p.printed_page_label);
  j["overprint_num"] = util::or_null(p.overprint_num);
  j["image_rel_path"] = util::or_null(p.image_rel_path);
  j["block_id"] = util::or_null(p.block_id);
  j["section_key"] = util::or_null(p.section_key);
  j["item_category"] = p.item_category;
  j["prompt_message"] = p.prompt_message;
  j["status"] = p.status;
  j["lawyer_note"] = util::or_null(p.lawyer_note);
  j["verified_at"] = util::or_null(p.verified_at);
  // An item without a block gives an empty string here and not null, because the query replaces
  // the missing text with '' before cutting it to 240 characters.
  j["block_excerpt"] = util::or_null(p.block_excerpt);
  return j;
}

util::OrderedJson to_json(const std::vector<PendingItem>& list) {
  util::OrderedJson out = util::OrderedJson::array();
  for (const auto& p : list) out.push_back(to_json(p));
  return out;
}

Result<std::vector<PendingItem>> query_pending_internal(Connection& conn, std::string_view case_id,
                                                        const std::optional<std::string>& status,
                                                        const std::optional<std::string>& category,
                                                        const std::optional<std::string>& doc_id,
                                                        const std::optional<std::string>& page_id,
                                                        std::int64_t limit) {
  // The case condition is added whatever the filters are, so the WHERE clause built from this is
  // not empty even when no filter is given.
  Conditions where;
  where.equals("pv.case_id", std::string(case_id));
  where.review_filter("pv.status", status);
  where.review_filter("pv.item_category", category);
  where.equals_if_given("pv.doc_id", doc_id);
  where.equals_if_given("pv.page_id", page_id);
  auto st = conn.prepare(std::string(kPendingSelect) + " WHERE " + where.sql() + std::string(kPendingOrder) +
                         " LIMIT ?");
  if (!st) return std::unexpected(st.error());
  // The limit's placeholder has no number and stands last in the SQL, so SQLite gives it the index
  // after the highest one before it. With three values bound by the conditions, the limit is
  // parameter 4.
  const int bound = where.bind(*st);
  st->bind(bound + 1, limit);
  return collect(*st);
}

Result<PendingItem> update_pending_verification(const std::filesystem::path& db_path, std::string_view id,
                                                std::string_view status, const std::optional<std::string>& note) {
  // The match is exact, so "Confirmed" is refused, and it happens before the vault is opened.
  if (status != "confirmed" && status != "pending" && status != "ignored")
    return std::unexpected("非法复核状态: " + std::string(status));
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  // Going back to pending clears verified_at; the other two statuses stamp the current time, even
  // when the status was already the same. The note is overwritten on each call, so a caller who
  // wants to keep it must pass it again.
  auto changed = conn->execute(
      "UPDATE pending_verifications SET status = ?1, lawyer_note = ?2, "
      "verified_at = CASE WHEN ?1 = 'pending' THEN NULL ELSE CURRENT_TIMESTAMP END WHERE id = ?3",
      status, note, id);
  if (!changed) return std::unexpected(changed.error());
  // SQLite counts the rows that WHERE matched, including those whose values did not change, so
  // zero means that no item has this identifier.
  if (*changed == 0) return std::unexpected("待核对项不存在: " + std::string(id));
  // Read by identifier, not through the case's first 500: an item further
  // down the listing was stored all the same and must not answer a failure.
  auto item = read_pending_item(*conn, id);
  if (!item) return std::unexpected(item.error());
  if (!*item) return std::unexpected(std::string(kNotFoundAfterUpdate));
  return std::move(**item);
}

}  // namespace db
