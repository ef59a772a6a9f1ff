// The case overview (the case with its persons, stamps, transactions and
// documents) and the case timeline (dated events with their source page).
// Both only read the engine's entity tables.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/case_summary.h"
#include "db/documents.h"
#include "db/persons.h"

namespace db {

struct StampItem {
  std::string stamp_id;
  std::string entity_name;
  std::optional<std::string> stamp_type, color, overlapping_text;
  bool is_cross_page = false;
  std::optional<std::string> doc_id, doc_title;
  std::optional<std::int64_t> seq_page_num;
};

struct TransactionItem {
  std::string transaction_id;
  std::optional<std::string> trans_date, trans_ref, direction, payer_name, payer_account, payee_name, payee_account;
  std::int64_t amount_cents = 0;
  std::optional<std::string> currency, summary, doc_id, doc_title;
  std::optional<std::int64_t> seq_page_num;
};

struct CaseOverview {
  CaseSummary case_summary;
  std::vector<PersonItem> persons;
  std::vector<StampItem> stamps;
  std::vector<TransactionItem> transactions;
  std::int64_t total_finance_cents = 0;
  std::vector<DocumentItem> documents;
};

struct TimelineEvent {
  std::string id;
  std::optional<std::string> event_date_raw, event_date_sort;
  std::string date_precision;
  std::optional<std::string> event_time, event_location;
  std::vector<std::string> involved_persons;
  std::string event_title;
  std::optional<std::string> event_summary, event_type, doc_id, doc_title;
  std::optional<std::int64_t> seq_page_num;
  std::optional<std::string> printed_page_label;
  std::string block_id;
};

util::OrderedJson to_json(const CaseOverview& o);
util::OrderedJson to_json(const std::vector<TimelineEvent>& events);

// The sum of the amounts, held at the int64 limits instead of overflowing.
std::int64_t sum_amount_cents(const std::vector<TransactionItem>& transactions);

// Failure: the open message; "案件不存在: {database error}" when the case cannot
// be read; the bare database error of the person, stamp or transaction read;
// the document list's message.
Result<CaseOverview> get_case_overview(const std::filesystem::path& db_path, std::string_view case_id);

// At most 500 events of the case, dated ones first by date and time,
// narrowed to one event type (unless absent, empty or "all") and to events
// whose persons or summary contain `person_name` (trimmed, literal).
// Failure: the open message or the bare database error.
Result<std::vector<TimelineEvent>> get_case_timeline(const std::filesystem::path& db_path, std::string_view case_id,
                                                     const std::optional<std::string>& event_type,
                                                     const std::optional<std::string>& person_name);

}  // namespace db
