/*
 * Collects one case's summary, persons, stamps, transactions and documents into a CaseOverview and
 * turns that into JSON. The person, stamp and transaction queries run through read_all, which
 * passes each row to a mapper that yields an item or an error, so a single unreadable row fails
 * the whole overview. The lists move into the result only after every read has succeeded, and the
 * finance total is then summed from the transactions already loaded. Their row order is set in the
 * SQL and carried unchanged into the JSON.
 */
#include "db/overview.h"

#include <limits>

#include "db/row.h"
#include "db/vault.h"

namespace db {

namespace {

// An absent value becomes JSON null, so its key is still written and readers find the same keys in
// every item.
util::OrderedJson opt(const std::optional<std::string>& v) { return v ? util::OrderedJson(*v) : nullptr; }
util::OrderedJson opt(const std::optional<std::int64_t>& v) { return v ? util::OrderedJson(*v) : nullptr; }

// Reads each named optional text column into its field; the first failure wins.
Status read_opt_texts(const Statement& st,
                      std::initializer_list<std::pair<const char*, std::optional<std::string>*>> fields) {
  // The pointers lead into the item the calling mapper is building. On an error the mapper returns
  // without that item, so a partly filled one never gets out.
  for (auto [column, out] : fields) {
    auto v = row::opt_text(st, column);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  return {};
}

// Runs `sql` with the case id and maps every row with `map`.
template <class T, class Map>
Result<std::vector<T>> read_all(Connection& conn, const std::string& sql, std::string_view case_id, Map map) {
  // The case id is the only value bound, so `sql` must use ?1 for it and have no other parameter.
  auto st = conn.query(sql, case_id);
  if (!st) return std::unexpected(st.error());
  std::vector<T> out;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // A failed step was returned above; this is the ordinary end of the rows. A case without rows
    // gives an empty list, not an error.
    if (!*row) break;
    // The mapper reads the statement's current row, so it has to finish before the next step.
    auto item = map(*st);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

// Columns are looked up by name, so the aliases in kStamps, such as stamp_id for s.id, must stay
// in line with the names used here.
Result<StampItem> row_to_stamp(const Statement& st) {
  StampItem s;
  auto id = row::text(st, "stamp_id");
  if (!id) return std::unexpected(id.error());
  auto name = row::text(st, "entity_name");
  if (!name) return std::unexpected(name.error());
  auto cross = row::integer(st, "is_cross_page");
  if (!cross) return std::unexpected(cross.error());
  s.stamp_id = std::move(*id);
  s.entity_name = std::move(*name);
  // Only the value 1 means true; 0, 2 or -1 all give false.
  s.is_cross_page = *cross == 1;
  if (auto r = read_opt_texts(st, {{"stamp_type", &s.stamp_type},
                                   {"color", &s.color},
                                   {"overlapping_text", &s.overlapping_text},
                                   {"doc_id", &s.doc_id},
                                   {"doc_title", &s.doc_title}});
      !r)
    return std::unexpected(r.error());
  // The page is reached through the stamp's block by left joins, so a stamp without a block or
  // page still appears, with no page number.
  auto page = row::opt_integer(st, "seq_page_num");
  if (!page) return std::unexpected(page.error());
  s.seq_page_num = *page;
  return s;
}

// The id and the amount go through the readers for required values, and a failure there fails the
// overview; date, parties and currency may be missing. The names must match the columns of
// kTransactions.
Result<TransactionItem> row_to_transaction(const Statement& st) {
  TransactionItem t;
  auto id = row::text(st, "transaction_id");
  if (!id) return std::unexpected(id.error());
  auto amount = row::integer(st, "amount_cents");
  if (!amount) return std::unexpected(amount.error());
  t.transaction_id = std::move(*id);
  t.amount_cents = *amount;
  if (auto r = read_opt_texts(st, {{"trans_date", &t.trans_date},
                                   {"trans_ref", &t.trans_ref},
                                   {"direction", &t.direction},
                                   {"payer_name", &t.payer_name},
                                   {"payer_account", &t.payer_account},
                                   {"payee_name", &t.payee_name},
                                   {"payee_account", &t.payee_account},
                                   {"currency", &t.currency},
                                   {"summary", &t.summary},
                                   {"doc_id", &t.doc_id},
                                   {"doc_title", &t.doc_title}});
      !r)
    return std::unexpected(r.error());
  auto page = row::opt_integer(st, "seq_page_num");
  if (!page) return std::unexpected(page.error());
  t.seq_page_num = *page;
  return t;
}

// This is appended to PERSON_ITEM_SELECT, hence the leading space and the alias p. COALESCE keeps
// persons without a role: NULL != 'excluded' is NULL in SQL, which WHERE treats as no match, so
// they would drop out of the list.
const char* kPersonsWhere =
    " WHERE p.case_id = ?1 AND COALESCE(p.person_role, 'other') != 'excluded' ORDER BY p.person_role ASC, p.name ASC";

// Stamps and transactions end their order with their place in the case
// (document, page, block, then the row itself), so that ties do not follow
// the order the rows were written in.
const char* kStamps =
    "SELECT s.id AS stamp_id, s.entity_name, s.stamp_type, s.color, s.overlapping_text, s.is_cross_page, s.doc_id, "
    "d.doc_title, p.seq_page_num FROM entities_stamps s LEFT JOIN documents d ON d.id = s.doc_id "
    "LEFT JOIN blocks b ON b.id = s.block_id LEFT JOIN pages p ON p.id = b.page_id WHERE s.case_id = ?1 "
    "ORDER BY s.entity_name ASC, d.doc_title ASC, p.seq_page_num ASC, s.doc_id ASC, b.block_index ASC, s.id ASC";

// Within one date the larger amount comes first: 9000 stands before 500. SQLite sorts NULL lowest,
// so undated transactions lead the list. The left joins keep rows whose document, block or page is
// not found.
const char* kTransactions =
    "SELECT f.id AS transaction_id, f.trans_date, f.trans_ref, f.direction, f.payer_name, f.payer_account, "
    "f.payee_name, f.payee_account, f.amount_cents, f.currency, f.summary, f.doc_id, d.doc_title, p.seq_page_num "
    "FROM entities_finance f LEFT JOIN documents d ON d.id = f.doc_id LEFT JOIN blocks b ON b.id = f.block_id "
    "LEFT JOIN pages p ON p.id = b.page_id WHERE f.case_id = ?1 ORDER BY f.trans_date ASC, f.amount_cents DESC, "
    "f.doc_id ASC, p.seq_page_num ASC, b.block_index ASC, f.id ASC";

}  // namespace

// Amounts are added as stored, whatever their direction or currency: 500 in and 300 out, both
// stored as positive, give 800 and not 200.
std::int64_t sum_amount_cents(const std::vector<TransactionItem>& transactions) {
  std::int64_t total = 0;
  for (const auto& t : transactions) {
    std::int64_t next = 0;
    // A sum can overflow only when both parts have the same sign, so the sign of the new amount
    // tells which limit was passed. Adding continues from that limit: the maximum, then +1, then
    // -1 ends at the maximum minus 1, so after an overflow the total depends on the order.
    if (__builtin_add_overflow(total, t.amount_cents, &next))
      next = t.amount_cents > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    total = next;
  }
  return total;
}

Result<CaseOverview> get_case_overview(const std::filesystem::path& db_path, std::string_view case_id) {
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  CaseOverview o;
  // The summary is read first so that an unknown case is reported as such. The list queries would
  // merely return no rows for it.
  auto summary = read_case_summary(*conn, case_id);
  if (!summary) return std::unexpected("案件不存在: " + summary.error());
  o.case_summary = std::move(*summary);
  auto persons = read_all<PersonItem>(*conn, std::string(PERSON_ITEM_SELECT) + kPersonsWhere, case_id,
                                      row_to_person_item);
  if (!persons) return std::unexpected(persons.error());
  auto stamps = read_all<StampItem>(*conn, kStamps, case_id, row_to_stamp);
  if (!stamps) return std::unexpected(stamps.error());
  auto transactions = read_all<TransactionItem>(*conn, kTransactions, case_id, row_to_transaction);
  if (!transactions) return std::unexpected(transactions.error());
  // The document list is read by path rather than through `conn`, which is still open at this
  // point.
  auto documents = list_documents(db_path, case_id);
  if (!documents) return std::unexpected(documents.error());
  o.persons = std::move(*persons);
  o.stamps = std::move(*stamps);
  o.transactions = std::move(*transactions);
  // This must come after the move above, since the sum runs over the list now held in `o`.
  o.total_finance_cents = sum_amount_cents(o.transactions);
  o.documents = std::move(*documents);
  return o;
}

util::OrderedJson to_json(const CaseOverview& o) {
  util::OrderedJson j = util::OrderedJson::object();
  j["case_summary"] = to_json(o.case_summary);
  // Each array is created before its loop; without that, a case with no persons would have no
  // "persons" key instead of an empty array.
  j["persons"] = util::OrderedJson::array();
  for (const auto& p : o.persons) j["persons"].push_back(to_json(p));
  j["stamps"] = util::OrderedJson::array();
  for (const auto& s : o.stamps) {
    util::OrderedJson x = util::OrderedJson::object();
    x["stamp_id"] = s.stamp_id;
    x["entity_name"] = s.entity_name;
    x["stamp_type"] = opt(s.stamp_type);
    x["color"] = opt(s.color);
    x["overlapping_text"] = opt(s.overlapping_text);
    x["is_cross_page"] = s.is_cross_page;
    x["doc_id"] = opt(s.doc_id);
    x["doc_title"] = opt(s.doc_title);
    x["seq_page_num"] = opt(s.seq_page_num);
    j["stamps"].push_back(std::move(x));
  }
  j["transactions"] = util::OrderedJson::array();
  for (const auto& t : o.transactions) {
    util::OrderedJson x = util::OrderedJson::object();
    x["transaction_id"] = t.transaction_id;
    x["trans_date"] = opt(t.trans_date);
    x["trans_ref"] = opt(t.trans_ref);
    x["direction"] = opt(t.direction);
    x["payer_name"] = opt(t.payer_name);
    x["payer_account"] = opt(t.payer_account);
    x["payee_name"] = opt(t.payee_name);
    x["payee_account"] = opt(t.payee_account);
    // The amount goes out as the stored integer, so no rounding takes place. It is not optional
    // and therefore never null.
    x["amount_cents"] = t.amount_cents;
    x["currency"] = opt(t.currency);
    x["summary"] = opt(t.summary);
    x["doc_id"] = opt(t.doc_id);
    x["doc_title"] = opt(t.doc_title);
    x["seq_page_num"] = opt(t.seq_page_num);
    j["transactions"].push_back(std::move(x));
  }
  // The total was computed when the overview was read. Code that changes `transactions` afterwards
  // has to update it too, as it is not summed again here.
  j["total_finance_cents"] = o.total_finance_cents;
  j["documents"] = to_json(o.documents);
  return j;
}

}  // namespace db
