// A vault with the current schema and helpers that write review rows as the
// engine does, for the pending-verification and anomaly tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cases/cases_fixture.h"

namespace reviewtest {

using casetest::Commands;
using casetest::error_of;
using casetest::text_of;
using util::Json;
using Ids = std::vector<std::string>;

// Tests fill this by position, as in {"v2", {}, {}, {}, "stamp_overlap"}, so reordering the fields
// would silently change what those rows mean.
struct PendingRow {
  std::string id;
  // An empty value is stored as NULL, and the listing then answers null for that link.
  std::optional<std::string> doc = {}, page = {}, block = {};
  std::string category = "low_confidence";
  std::string status = "pending";
};

struct AnomalyRow {
  std::string id;
  std::string status = "open";
  std::string severity = "medium";
  std::string mode = "rules";
  // A fixed time keeps the rows independent of the clock. An empty value binds NULL explicitly, so
  // a column default would not step in.
  std::optional<std::string> created_at = "2024-01-01 00:00:00";
  std::string type = "evidence_gap";
  std::string refs = "[]";
};

class ReviewVault : public casetest::CaseVault {
 public:
  // Opens its own connection for each row. A failed assertion returns from this helper only; the
  // calling test records the failure and runs on.
  void add_pending(const std::string& case_id, const PendingRow& r) const {
    auto c = conn();
    auto done = c.execute(
        "INSERT INTO pending_verifications (id, case_id, doc_id, page_id, block_id, item_category, prompt_message, "
        "status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        r.id, case_id, r.doc, r.page, r.block, r.category, "请核对 " + r.id, r.status);
    ASSERT_TRUE(done) << done.error();
  }
  void add_anomaly(const std::string& case_id, const AnomalyRow& r) const {
    auto c = conn();
    auto done = c.execute(
        "INSERT INTO case_anomalies (id, case_id, anomaly_type, severity, title, description, evidence_refs_json, "
        "detection_mode, status, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        r.id, case_id, r.type, r.severity, "标题 " + r.id, "说明", r.refs, r.mode, r.status, r.created_at);
    ASSERT_TRUE(done) << done.error();
  }
};

// The ids of a listing answered as a JSON array.
inline Ids ids_of(const lib::Answer& a) {
  // An error becomes a one-element list holding its message, so a comparison with the expected ids
  // fails and prints the reason.
  Ids out;
  if (!a) return {"<error: " + a.error() + ">"};
  for (const auto& item : *a) out.push_back(item["id"].get<std::string>());
  return out;
}

}  // namespace reviewtest
