/*
 * Checks how a case's anomalies are listed and how a decision on one of them is stored. Each test
 * builds its own ReviewVault database, then goes through the command layer or calls
 * db::list_anomalies directly where no command arguments are involved. fill_anomalies seeds rows
 * in scrambled order and kOrder holds the order in which they must come back, so the two have to
 * be changed together. The update test compares the command's answer with the row read back from
 * the table, so an answer that merely echoes its input would not pass.
 */
#include <gtest/gtest.h>

#include <map>

#include "db/anomalies.h"
#include "review/review_fixture.h"

namespace {

using namespace reviewtest;

// Every sort key of the listing, inserted out of order.
void fill_anomalies(const ReviewVault& v) {
  v.add_case("c1");
  v.add_case("c2");
  // The ids spell out the sort keys: the first letter is the status, the second the severity, then
  // the detection mode. A row without a type gets evidence_gap.
  const AnomalyRow rows[] = {
      {"dh_llm", "dismissed", "high", "llm", "2024-09-01 00:00:00"},
      {"ol_rules_undated", "open", "low", "rules", std::nullopt},
      {"ol_rules_old", "open", "low", "rules", "2024-04-01 00:00:00"},
      {"ch_llm", "confirmed", "high", "llm", "2024-09-01 00:00:00"},
      {"om_rules", "open", "medium", "rules", "2024-02-01 00:00:00", "date_conflict"},
      {"ol_llm", "open", "low", "llm", "2024-01-01 00:00:00"},
      {"oh_rules", "open", "high", "rules", "2024-03-01 00:00:00"},
      {"ol_rules_new", "open", "low", "rules", "2024-05-01 00:00:00"},
      {"oh_llm", "open", "high", "llm", "2024-01-01 00:00:00"},
  };
  for (const auto& r : rows) v.add_anomaly("c1", r);
  // Must stay out of the listings of c1.
  v.add_anomaly("c2", {"other_case"});
}

// Status ranks first (open, confirmed, dismissed), then severity from high to low, then llm before
// rules, then the newest date, with undated rows last. oh_llm precedes oh_rules although it is two
// months older, so the mode outranks the date.
const Ids kOrder = {"oh_llm",       "oh_rules",         "om_rules", "ol_llm", "ol_rules_new",
                    "ol_rules_old", "ol_rules_undated", "ch_llm",   "dh_llm"};

TEST(ListAnomalies, OrderOfImportanceAndExactFilters) {
  ReviewVault v;
  fill_anomalies(v);
  Commands cmd(v.root(), v.db());
  struct Case { Json args; Ids want; };
  // An empty string, "all" and null each switch a filter off. Any other value is compared exactly:
  // "All", " open" and "High" find nothing, and the SQL fragment is just a severity that no row
  // has.
  const Case cases[] = {
      {Json::object(), kOrder},
      {{{"status", ""}, {"anomalyType", ""}, {"severity", ""}}, kOrder},
      {{{"status", "all"}, {"anomalyType", "all"}, {"severity", nullptr}}, kOrder},
      {{{"status", "All"}}, {}},
      {{{"status", " open"}}, {}},
      {{{"severity", "High"}}, {}},
      {{{"anomalyType", "All"}}, {}},
      {{{"status", "confirmed"}}, {"ch_llm"}},
      {{{"anomalyType", "date_conflict"}}, {"om_rules"}},
      {{{"severity", "low"}}, {"ol_llm", "ol_rules_new", "ol_rules_old", "ol_rules_undated"}},
      {{{"status", "open"}, {"severity", "high"}}, {"oh_llm", "oh_rules"}},
      {{{"severity", "low' OR 1=1 --"}}, {}},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    args["caseId"] = "c1";
    EXPECT_EQ(ids_of(cmd.call("list_anomalies", args)), c.want) << c.args.dump();
  }
  EXPECT_EQ(ids_of(cmd.call("list_anomalies", {{"caseId", "c2"}})), Ids{"other_case"});

  // Both columns are emptied so that the dump below shows them as null rather than leaving the
  // keys out.
  v.exec("UPDATE case_anomalies SET updated_at = NULL, lawyer_note = NULL WHERE id = 'ol_rules_undated'");
  auto all = cmd.call("list_anomalies", {{"caseId", "c1"}});
  ASSERT_TRUE(all) << all.error();
  // Index 6 is the place of ol_rules_undated in kOrder. Comparing the compact text also pins the
  // order of the keys, which comparing single members would miss.
  EXPECT_EQ(util::dump_compact((*all)[6]),
            R"({"id":"ol_rules_undated","case_id":"c1","anomaly_type":"evidence_gap","severity":"low",)"
            R"("title":"标题 ol_rules_undated","description":"说明","evidence_refs":[],"detection_mode":"rules",)"
            R"("status":"open","lawyer_note":null,"created_at":null,"updated_at":null})");
}

TEST(ListAnomalies, StopsAt200) {
  ReviewVault v;
  v.add_case("big");
  // The recursive query generates 250 rows, 50 more than the listing returns.
  v.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
      "INSERT INTO case_anomalies (id, case_id, anomaly_type, title, description) "
      "SELECT printf('a%03d', i), 'big', 'evidence_gap', 't', 'd' FROM n");
  // No limit is passed: the cap belongs to the function itself.
  auto listed = db::list_anomalies(v.db(), "big", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 200u);
}

TEST(ListAnomalies, EvidenceReferencesAreReadStrictlyOrNotAtAll) {
  ReviewVault v;
  v.add_case("c1");
  const std::string one = R"({"doc_id":"d1","doc_title":"合同","page_no":3,"quote":"甲方"})";
  const std::string two = R"({"doc_id":"d2","doc_title":"收据","page_no":1,"quote":"金额"})";
  const std::string none = "[]";
  // Maps an id to the stored text and the expected output. Objects and four-element arrays are
  // both accepted and come out as objects with a fixed key order; unknown keys are dropped (e11).
  // One bad element empties the whole list (e18). page_no must be written as an integer, so 3.0
  // and 1e2 fail (e20, e21), and must fit 64 signed bits: e15 is the largest such value, e16 is
  // one more.
  const std::map<std::string, std::pair<std::string, std::string>> cases = {
      {"e01", {"[]", none}},
      {"e02", {"[" + one + "," + two + "]", "[" + one + "," + two + "]"}},
      {"e03", {R"([["d1","合同",3,"甲方"]])", "[" + one + "]"}},
      {"e04", {R"([["d2","收据",1,"金额"],)" + one + "]", "[" + two + "," + one + "]"}},
      {"e05", {R"([{"doc_id":"d1","doc_title":"合同","page_no":3}])", none}},
      {"e06", {R"([{"doc_id":"d1","doc_title":"合同","page_no":2.5,"quote":"甲方"}])", none}},
      {"e07", {R"([{"doc_id":"d1","doc_title":"合同","page_no":"3","quote":"甲方"}])", none}},
      {"e08", {R"([{"doc_id":"d1","doc_title":"合同","page_no":null,"quote":"甲方"}])", none}},
      {"e09", {R"([{"doc_id":"d1","doc_title":null,"page_no":3,"quote":"甲方"}])", none}},
      {"e10", {R"([{"doc_id":"d1","doc_id":"d9","doc_title":"合同","page_no":3,"quote":"甲方"}])", none}},
      {"e11", {R"([{"extra":1,"quote":"甲方","page_no":3,"doc_title":"合同","nested":{"a":[1]},"doc_id":"d1"}])",
               "[" + one + "]"}},
      {"e12", {"[" + one + "] x", none}},
      {"e13", {"\n [" + one + "] \t", "[" + one + "]"}},
      {"e14", {R"([["d1","合同",3,"甲方","more"]])", none}},
      {"e15", {R"([["d1","合同",9223372036854775807,"甲方"]])",
               R"([{"doc_id":"d1","doc_title":"合同","page_no":9223372036854775807,"quote":"甲方"}])"}},
      {"e16", {R"([["d1","合同",9223372036854775808,"甲方"]])", none}},
      {"e17", {one, none}},
      {"e18", {"[" + one + R"(,{"doc_id":"d2"}])", none}},
      {"e19", {"证据", none}},
      {"e20", {R"([["d1","合同",3.0,"甲方"]])", none}},
      {"e21", {R"([["d1","合同",1e2,"甲方"]])", none}},
  };
  for (const auto& [id, c] : cases) v.add_anomaly("c1", {.id = id, .refs = c.first});
  auto listed = db::list_anomalies(v.db(), "c1", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), cases.size()) << "a malformed reference list never drops its anomaly";
  for (const auto& a : *listed) {
    util::OrderedJson refs = db::to_json(a)["evidence_refs"];
    // Looked up by id, so the check does not depend on the order of the listing.
    EXPECT_EQ(util::dump_compact(refs), cases.at(a.id).second) << a.id << ": " << cases.at(a.id).first;
  }
}

TEST(ListAnomalies, AReferenceColumnThatIsNotTextFailsTheListing) {
  ReviewVault v;
  fill_anomalies(v);
  // SQLite keeps a blob as a blob even in a text column. Malformed text merely yields an empty
  // list, but a wrong storage type fails the listing for the other rows as well.
  v.exec("UPDATE case_anomalies SET evidence_refs_json = X'5B5D' WHERE id = 'om_rules'");
  EXPECT_EQ(error_of(db::list_anomalies(v.db(), "c1", std::nullopt, std::nullopt, std::nullopt)),
            "Invalid column type Blob at index: 6, name: evidence_refs_json");
}

TEST(UpdateAnomaly, DecisionsReplaceTheNoteAndRefreshUpdatedAt) {
  ReviewVault v;
  fill_anomalies(v);
  Commands cmd(v.root(), v.db());
  // note is what must be stored afterwards; an empty optional stands for NULL. A missing
  // lawyerNote and a null one both clear the note, while an empty string and surrounding spaces
  // are kept as sent.
  struct Step { Json args; std::optional<std::string> note; };
  const Step steps[] = {
      {{{"status", "open"}}, {}},  // the same status still writes
      {{{"status", "confirmed"}, {"lawyerNote", "已核实"}}, "已核实"},
      {{{"status", "dismissed"}, {"lawyerNote", ""}}, ""},
      {{{"status", "open"}, {"lawyerNote", nullptr}}, {}},
      {{{"status", "dismissed"}, {"lawyerNote", " 重复 "}}, " 重复 "},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.args.dump());
    // Resetting the row before each step makes an untouched note or time stand out. A fixed old
    // date is used because two updates within the same second could carry equal times.
    v.exec("UPDATE case_anomalies SET updated_at = '2000-01-01 00:00:00', lawyer_note = 'old' WHERE id = 'oh_rules'");
    Json args = s.args;
    args["id"] = "oh_rules";
    auto answer = cmd.call("update_anomaly", args);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["status"], s.args["status"].get<std::string>());
    EXPECT_EQ((*answer)["lawyer_note"], s.note ? util::OrderedJson(*s.note) : util::OrderedJson(nullptr));
    EXPECT_EQ((*answer)["created_at"], "2024-03-01 00:00:00");
    const std::string stored = v.text("SELECT updated_at FROM case_anomalies WHERE id = 'oh_rules'");
    EXPECT_NE(stored, "2000-01-01 00:00:00");
    EXPECT_EQ((*answer)["updated_at"], stored);
    // COALESCE keeps NULL distinguishable from an empty note.
    EXPECT_EQ(v.text("SELECT COALESCE(lawyer_note, 'NULL') FROM case_anomalies WHERE id = 'oh_rules'"),
              s.note.value_or("NULL"));
  }
  // A NULL operand makes the whole || expression NULL, and group_concat would then skip the row;
  // hence the COALESCE around the note.
  const std::string dump = "SELECT group_concat(id || status || COALESCE(lawyer_note, '-') || updated_at) FROM case_anomalies";
  const std::string before = v.text(dump);
  EXPECT_EQ(text_of(cmd.call("update_anomaly", {{"id", "nope"}, {"status", "open"}})), "异常项不存在: nope");
  EXPECT_EQ(v.text(dump), before);
}

}  // namespace
