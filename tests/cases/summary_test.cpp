/*
 * Checks the summary of a case: its counters, its flags, its default values and the order of the
 * case list. list_cases returns the summaries of the whole vault, and read_case_summary returns
 * one case over an open connection. The tests write rows directly with SQL, including ones that
 * must not be counted, and compare the typed fields or the exact JSON. Some odd values are read as
 * absent or false, while others must fail the whole list.
 */
#include <gtest/gtest.h>

#include "cases/cases_fixture.h"
#include "db/case_summary.h"

namespace {

using casetest::CaseVault;

// One case holding some of everything the counters count.
void fill_counters(const CaseVault& v, const std::string& c) {
  // Identifiers end in the case id, so the function can fill several cases in one vault without
  // key clashes. Several kinds include a row that a counter has to leave out: a confirmed
  // verification, an excluded person, a dismissed anomaly and a disabled redaction entry.
  v.exec("INSERT INTO documents (id, case_id, doc_title) VALUES ('d_" + c + "', '" + c + "', 'Doc');"
         "INSERT INTO pages (id, case_id, doc_id) VALUES ('p1_" + c + "', '" + c + "', 'd_" + c + "'), ('p2_" + c + "', '" + c + "', 'd_" + c + "');"
         "INSERT INTO blocks (id, case_id, page_id) VALUES ('b1_" + c + "', '" + c + "', 'p1_" + c + "'), ('b2_" + c + "', '" + c + "', 'p1_" + c + "');"
         "INSERT INTO pending_verifications (id, case_id, item_category, status) VALUES "
         "('v1_" + c + "', '" + c + "', 'low_confidence', 'pending'), ('v2_" + c + "', '" + c + "', 'stamp', 'pending'), "
         "('v3_" + c + "', '" + c + "', 'low_confidence', 'confirmed');"
         "INSERT INTO entities_persons (id, case_id, name, person_role) VALUES "
         "('e1_" + c + "', '" + c + "', 'A', 'excluded'), ('e2_" + c + "', '" + c + "', 'B', NULL), ('e3_" + c + "', '" + c + "', 'C', 'plaintiff');"
         "INSERT INTO entities_stamps (id, case_id) VALUES ('s_" + c + "', '" + c + "');"
         "INSERT INTO entities_finance (id, case_id, amount_cents) VALUES ('f_" + c + "', '" + c + "', 5);"
         "INSERT INTO entities_events (id, case_id) VALUES ('ev_" + c + "', '" + c + "');"
         "INSERT INTO case_anomalies (id, case_id, anomaly_type, title, description, status) VALUES "
         "('a1_" + c + "', '" + c + "', 'evidence_gap', 't', 'd', 'open'), ('a2_" + c + "', '" + c + "', 'evidence_gap', 't', 'd', 'dismissed');"
         "INSERT INTO case_redaction_entries (id, case_id, category, original_text, token, enabled) VALUES "
         "('r1_" + c + "', '" + c + "', 'person', 'x', 't1', 1), ('r2_" + c + "', '" + c + "', 'person', 'y', 't2', 0);");
}

TEST(CaseSummary, CountersComeFromTheSharedQueryAndOrderIsNewestFirst) {
  CaseVault v;
  auto empty = db::list_cases(v.db());
  ASSERT_TRUE(empty);
  EXPECT_EQ(util::dump_compact(db::to_json(*empty)), "[]");

  // case_b is added before case_a with the same date, so the expected order cannot come from the
  // order of writing.
  v.add_case("case_b", "B", "2024-02-01 00:00:00");
  v.add_case("case_a", "A", "2024-02-01 00:00:00");
  v.add_case("case_new", "New", "2024-03-01 00:00:00");
  // SQLite treats NULL as smaller than other values, so a case without a date goes last when the
  // newest come first.
  v.exec("INSERT INTO cases (id, name, created_at) VALUES ('case_undated', 'U', NULL)");
  fill_counters(v, "case_a");
  // Both cases hold the same rows, so a counter that forgot to filter by case would give 2
  // documents for case_a instead of 1.
  fill_counters(v, "case_b");  // counters never leak between cases

  auto list = db::list_cases(v.db());
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> ids;
  for (const auto& c : *list) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"case_new", "case_a", "case_b", "case_undated"}));

  // Index 1 is case_a, after case_new.
  const db::CaseSummary& a = (*list)[1];
  EXPECT_EQ(a.doc_count, 1);
  EXPECT_EQ(a.page_count, 2);
  EXPECT_EQ(a.block_count, 2);
  // v1 and v2 are pending, and v3 is already confirmed. Of the two, only v1 is in the low
  // confidence category, which gives the 1 below.
  EXPECT_EQ(a.pending_count, 2);
  EXPECT_EQ(a.low_confidence_pending_count, 1);
  EXPECT_EQ(a.person_count, 2) << "the excluded person is not counted, the one without a role is";
  EXPECT_EQ(a.stamp_count, 1);
  EXPECT_EQ(a.finance_count, 1);
  EXPECT_EQ(a.event_count, 1);
  // Only a1 is open, as a2 was dismissed.
  EXPECT_EQ(a.anomaly_count, 1);
  // r1 is enabled and r2 is not, so the two redaction counters must differ.
  EXPECT_EQ(a.redaction_enabled_count, 1);
  EXPECT_EQ(a.redaction_total_count, 2);

  auto undated = util::dump_compact(db::to_json(list->back()));
  // Only the identifier and name were given, with a NULL date, so the other values are defaults or
  // zero counts. Comparing the full text also pins the key order.
  EXPECT_EQ(undated,
            R"({"id":"case_undated","name":"U","case_number":null,"practice_area":"general","trial_stage":"first_instance",)"
            R"("trial_stage_source":"auto","client_side":"na","client_party_role":"","filing_profile":null,"source_dir":null,)"
            R"("filing_dir":null,"local_mirror_dir":null,"mirror_synced_at":null,"group_name":"","security_level":"saas",)"
            R"("mcp_enabled":true,"mcp_redact":false,"redaction_enabled_count":0,"redaction_total_count":0,)"
            R"("redaction_clean_scanned":false,"created_at":null,"doc_count":0,"page_count":0,"block_count":0,)"
            R"("pending_count":0,"low_confidence_pending_count":0,"stamp_count":0,"finance_count":0,"person_count":0,)"
            R"("event_count":0,"anomaly_count":0})");
}

TEST(CaseSummary, CleanScanFlagNeedsAScanOfExactlyTheCurrentBlocksAndNoRules) {
  // scanned_at is a piece of SQL pasted into the statement, so text carries its own quotes and
  // NULL has none.
  struct Case { std::string scanned_at; int scanned; int blocks; int rules; bool want; };
  // Row one is clean because 3 blocks were scanned, 3 exist and there are no rules. A blank or
  // NULL date means no scan took place. In the last row the counts agree at 0, but a case without
  // blocks is still not reported as clean.
  const Case cases[] = {
      {"'2024-01-01'", 3, 3, 0, true},
      {"'2024-01-01'", 3, 4, 0, false},  // a block added since the scan
      {"'2024-01-01'", 3, 3, 1, false},  // a rule, even a disabled one
      {"'  '", 3, 3, 0, false},
      {"NULL", 3, 3, 0, false},
      {"'2024-01-01'", 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    // A new vault for each row keeps blocks and rules of one row out of the counts of the next.
    CaseVault v;
    v.add_case("c");
    v.exec("UPDATE cases SET redaction_scanned_at = " + c.scanned_at +
           ", redaction_scanned_blocks = " + std::to_string(c.scanned) + " WHERE id = 'c'");
    for (int i = 0; i < c.blocks; ++i)
      v.exec("INSERT INTO blocks (id, case_id) VALUES ('b" + std::to_string(i) + "', 'c')");
    // The rules are written as disabled, so it is their presence that clears the flag, not whether
    // they apply.
    for (int i = 0; i < c.rules; ++i)
      v.exec("INSERT INTO case_redaction_entries (id, case_id, category, original_text, token, enabled) "
             "VALUES ('r" + std::to_string(i) + "', 'c', 'person', 'x', 't" + std::to_string(i) + "', 0)");
    auto conn = v.conn();
    auto s = db::read_case_summary(conn, "c");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->redaction_clean_scanned, c.want) << c.scanned_at << " " << c.scanned << "/" << c.blocks;
  }
}

TEST(CaseSummary, FlagsAreTrueOnlyForOneAndABrokenRowFailsTheList) {
  CaseVault v;
  v.add_case("c");
  // 2 is neither 0 nor 1, and the flag must read as false: a value that is not understood does not
  // switch access on.
  v.exec("UPDATE cases SET mcp_enabled = 2, local_mirror_dir = X'2A' WHERE id = 'c'");
  auto conn = v.conn();
  auto s = db::read_case_summary(conn, "c");
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(s->mcp_enabled);
  EXPECT_EQ(s->local_mirror_dir, std::nullopt) << "a mirror folder that is not text reads as absent";
  // The raw message for no rows is passed on unchanged, so callers can compare against the
  // constant.
  EXPECT_EQ(casetest::error_of(db::read_case_summary(conn, "nope")), db::kNoRows);

  // The security level has no fallback, unlike the mirror folder above. One such row fails the
  // whole list instead of being left out, and the error names the column so that the bad value can
  // be found.
  v.exec("UPDATE cases SET security_level = NULL WHERE id = 'c'");
  auto list = db::list_cases(v.db());
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().find("security_level"), std::string::npos) << list.error();
}

}  // namespace
