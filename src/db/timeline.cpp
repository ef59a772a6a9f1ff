/*
 * Reads one case's events from the database in time order and turns them into JSON.
 * get_case_timeline builds the WHERE text and its parameter list side by side, runs the query on a
 * connection of its own and has row_to_event turn each row into a TimelineEvent. Columns are
 * looked up by name, so the SELECT and row_to_event must change together. The first error ends the
 * read without a partial list. to_json works on the finished list and needs no database.
 */
#include <vector>

#include "db/overview.h"
#include "db/row.h"
#include "db/vault.h"
#include "util/text.h"

namespace db {

namespace {

// An absent value becomes JSON null, so its key stays in the answer and differs from an empty
// string.
util::OrderedJson opt(const std::optional<std::string>& v) { return v ? util::OrderedJson(*v) : nullptr; }

Result<TimelineEvent> row_to_event(const Statement& st) {
  TimelineEvent e;
  // Pairs each column with the member it fills, so a single loop handles reading and errors. These
  // members are plain strings; those that may be absent go through opt_text below.
  for (auto [column, out] : {std::pair{"id", &e.id}, std::pair{"date_precision", &e.date_precision},
                             std::pair{"event_title", &e.event_title}, std::pair{"block_id", &e.block_id}}) {
    auto v = row::text(st, column);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  // doc_title and printed_page_label come from LEFT JOINs, so they can be NULL although the event
  // itself is complete.
  for (auto [column, out] : {std::pair{"event_date_raw", &e.event_date_raw},
                             std::pair{"event_date_sort", &e.event_date_sort}, std::pair{"event_time", &e.event_time},
                             std::pair{"event_location", &e.event_location},
                             std::pair{"event_summary", &e.event_summary}, std::pair{"event_type", &e.event_type},
                             std::pair{"doc_id", &e.doc_id}, std::pair{"doc_title", &e.doc_title},
                             std::pair{"printed_page_label", &e.printed_page_label}}) {
    auto v = row::opt_text(st, column);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  // The people are stored as one text column, which is split into a list here; the name filter in
  // get_case_timeline searches that same unsplit text.
  auto persons = row::opt_text(st, "involved_persons");
  if (!persons) return std::unexpected(persons.error());
  e.involved_persons = row::json_string_list(*persons);
  auto page = row::opt_integer(st, "seq_page_num");
  if (!page) return std::unexpected(page.error());
  e.seq_page_num = *page;
  return e;
}

}  // namespace

Result<std::vector<TimelineEvent>> get_case_timeline(const std::filesystem::path& db_path, std::string_view case_id,
                                                     const std::optional<std::string>& event_type,
                                                     const std::optional<std::string>& person_name) {
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  std::string where = "e.case_id = ?";
  std::vector<std::string> params = {std::string(case_id)};
  // No type, an empty one and "all" each mean no filter.
  if (event_type && !event_type->empty() && *event_type != "all") {
    where += " AND e.event_type = ?";
    // Values must be pushed in the order of their question marks: case, then type, then the name
    // twice.
    params.push_back(*event_type);
  }
  const std::string name = person_name ? util::trim(*person_name) : std::string();
  if (!name.empty()) {
    // The name matches anywhere in the text: "Li" becomes "%Li%". escape_like goes with the ESCAPE
    // clauses below, so that a % or _ in the name stands for itself.
    const std::string pattern = std::string("%").append(escape_like(name)).append("%");
    where += " AND (e.involved_persons LIKE ? ESCAPE '\\' OR e.event_summary LIKE ? ESCAPE '\\')";
    params.push_back(pattern);
    params.push_back(pattern);
  }
  // Only fixed text is joined into the SQL; values are bound. The IS NULL term is 0 for dated and
  // 1 for undated events, putting undated ones last, where SQLite's ascending order would put NULL
  // first. LIMIT therefore drops undated events before dated ones, and e.id settles the remaining
  // ties.
  auto st = conn->prepare(
      "SELECT e.id, e.event_date_raw, e.event_date_sort, e.date_precision, e.event_time, e.event_location, "
      "e.involved_persons, e.event_title, e.event_summary, e.event_type, e.doc_id, d.doc_title, p.seq_page_num, "
      "p.printed_page_label, e.block_id FROM entities_events e LEFT JOIN documents d ON d.id = e.doc_id "
      "LEFT JOIN pages p ON p.id = e.page_id LEFT JOIN blocks b ON b.id = e.block_id WHERE " +
      where +
      // Equal dates and times follow the events' place in the case, not the
      // order they were written in.
      " ORDER BY (e.event_date_sort IS NULL) ASC, e.event_date_sort ASC, e.event_time ASC, e.doc_id ASC, "
      "p.seq_page_num ASC, b.block_index ASC, e.id ASC LIMIT 500");
  if (!st) return std::unexpected(st.error());
  // SQLite numbers parameters from 1, so params[0] binds to 1; with both filters set, four values
  // are bound.
  for (std::size_t i = 0; i < params.size(); ++i) st->bind(static_cast<int>(i + 1), params[i]);
  std::vector<TimelineEvent> out;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto e = row_to_event(*st);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

util::OrderedJson to_json(const std::vector<TimelineEvent>& events) {
  util::OrderedJson out = util::OrderedJson::array();
  for (const auto& e : events) {
    util::OrderedJson x = util::OrderedJson::object();
    x["id"] = e.id;
    x["event_date_raw"] = opt(e.event_date_raw);
    x["event_date_sort"] = opt(e.event_date_sort);
    x["date_precision"] = e.date_precision;
    x["event_time"] = opt(e.event_time);
    x["event_location"] = opt(e.event_location);
    x["involved_persons"] = e.involved_persons;
    x["event_title"] = e.event_title;
    x["event_summary"] = opt(e.event_summary);
    x["event_type"] = opt(e.event_type);
    x["doc_id"] = opt(e.doc_id);
    x["doc_title"] = opt(e.doc_title);
    // Tests presence, not value: page 0 is written as 0 and only a missing page as null.
    x["seq_page_num"] = e.seq_page_num ? util::OrderedJson(*e.seq_page_num) : nullptr;
    x["printed_page_label"] = opt(e.printed_page_label);
    x["block_id"] = e.block_id;
    out.push_back(std::move(x));
  }
  return out;
}

}  // namespace db
