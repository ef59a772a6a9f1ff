/*
 * Checks what the case overview and the case timeline return: which rows are listed, in what
 * order, and how missing or badly typed values read. Rows are written with raw SQL, then read
 * either through Commands, which gives the JSON a caller sees, or through the db functions, which
 * give typed items. The overview tests share one seeded case, the timeline and tie tests seed
 * their own, and the sum test needs no vault at all.
 */
#include <gtest/gtest.h>

#include <limits>

#include "cases/cases_fixture.h"
#include "db/overview.h"

namespace {

using casetest::CaseVault;
using casetest::Commands;
using casetest::text_of;

struct OverviewTest : ::testing::Test {
  // GoogleTest builds a new fixture for each test, so a row changed in one test is not seen by the
  // next.
  CaseVault v;
  void SetUp() override {
    v.add_case("c1");
    // Version 8 counts as current, so asking for the overview starts no party refresh and the
    // seeded persons stay as written. The rows then mix normal values with odd ones: a blank
    // status, a JSON object where a list belongs, a blob as a role, and a stamp whose block does
    // not exist.
    v.exec(
        "UPDATE cases SET party_rules_version = 8 WHERE id = 'c1';"
        "INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash) VALUES ('rf', 'c1', 'a.pdf', 'src/a.pdf', 'h');"
        "INSERT INTO documents (id, case_id, raw_file_id, doc_title, entity_scope_status, pending_entity_preview) VALUES "
        "('d2', 'c1', 'rf', '乙', '  ', '{\"x\":1}'), ('d1', 'c1', NULL, '一', 'approved', '[\"张三\"]');"
        "INSERT INTO pages (id, case_id, doc_id, seq_page_num, printed_page_label) VALUES ('pg1', 'c1', 'd1', 3, 'iii');"
        "INSERT INTO blocks (id, case_id, page_id) VALUES ('b1', 'c1', 'pg1');"
        "INSERT INTO entities_persons (id, case_id, name, person_role, counterclaim_role, is_our_client) VALUES "
        "('p1', 'c1', 'B', 'plaintiff', X'07', 1), ('p2', 'c1', 'A', NULL, NULL, 0), ('p3', 'c1', 'C', 'excluded', NULL, 0);"
        "INSERT INTO entities_stamps (id, case_id, doc_id, block_id, entity_name, is_cross_page) VALUES "
        "('s1', 'c1', 'd1', 'b1', '某公司', 1), ('s2', 'c1', 'd1', 'gone', '某公司', 0);"
        "INSERT INTO entities_finance (id, case_id, doc_id, block_id, trans_date, direction, amount_cents) VALUES "
        "('f1', 'c1', 'd1', 'b1', '2024-01-01', 'in', 1000), ('f2', 'c1', 'd1', NULL, '2024-01-01', 'out', 1000);");
  }
};

TEST_F(OverviewTest, GathersTheCaseWithEveryListAndKey) {
  Commands cmd(v.root(), v.db());
  auto a = cmd.call("get_case_overview", {{"caseId", "c1"}});
  ASSERT_TRUE(a) << a.error();
  const auto& o = *a;
  // The keys are collected in iteration order, so the comparison pins their order as well as their
  // names.
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"case_summary", "persons", "stamps", "transactions", "total_finance_cents",
                                            "documents"}));
  ASSERT_EQ(o["persons"].size(), 2u) << "the excluded person is left out";
  EXPECT_EQ(o["persons"][0]["name"], "A") << "a person without a role comes first";
  EXPECT_TRUE(o["persons"][1]["counterclaim_role"].is_null()) << "a value that is not text reads as null";
  EXPECT_EQ(o["persons"][1]["is_our_client"], true);
  // Same name and document: a stamp without a page sorts first.
  EXPECT_EQ(o["stamps"][0]["stamp_id"], "s2");
  // s2 is still listed although its block cannot be found. s1 gets its page by way of b1 and pg1,
  // which gives 3.
  EXPECT_TRUE(o["stamps"][0]["seq_page_num"].is_null()) << "its block is gone";
  EXPECT_EQ(o["stamps"][1]["seq_page_num"], 3);
  EXPECT_EQ(o["stamps"][1]["is_cross_page"], true);
  // Direction does not sign the amounts: 1000 in and 1000 out add up to 2000, not 0.
  EXPECT_EQ(o["total_finance_cents"], 2000);
  ASSERT_EQ(o["documents"].size(), 2u);
  // Comparing the compact text pins key order and shows that absent values are written as null,
  // not dropped. d1 has no raw file, so both file fields are null, while page_count comes from its
  // one row in pages.
  EXPECT_EQ(util::dump_compact(o["documents"][0]),
            R"({"doc_id":"d1","doc_title":"一","doc_type":null,"page_start":null,"page_end":null,"markdown_rel_path":null,)"
            R"("file_name":null,"file_rel_path":null,"page_count":1,"pending_count":0,"low_confidence_pending_count":0,)"
            R"("entity_scope_status":"approved","pending_entity_count":0,"pending_entity_preview":["张三"]})");
  // A status of only spaces reads as the default.
  EXPECT_EQ(o["documents"][1]["entity_scope_status"], "auto");
  // The stored preview is valid JSON but an object, and only a list is passed on.
  EXPECT_EQ(o["documents"][1]["pending_entity_preview"], util::OrderedJson::array());
  EXPECT_EQ(o["documents"][1]["file_name"], "a.pdf");

  // Part of the message comes from the database layer: the case row is looked up and not found.
  EXPECT_EQ(text_of(cmd.call("get_case_overview", {{"caseId", "nope"}})), "案件不存在: Query returned no rows");
}

TEST_F(OverviewTest, WrongTypesFailWithTheDatabaseError) {
  // SQLite cannot turn this text into a number and keeps it as text, so reading it as an integer
  // fails. Unlike a badly typed role, a bad amount must fail the whole overview, since the total
  // would otherwise be wrong without notice.
  v.exec("UPDATE entities_finance SET amount_cents = 'lots' WHERE id = 'f2'");
  auto r = db::get_case_overview(v.db(), "c1");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("amount_cents"), std::string::npos) << r.error();
}

// The sum stops at the ends of the 64-bit range. Plain signed addition past them is undefined
// behaviour in C++, and a wrapped total would show the wrong sign.
TEST(OverviewSum, AmountsNeverWrap) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Builds items with only the amount set, the one field these checks vary.
  auto tx = [](std::vector<std::int64_t> amounts) {
    std::vector<db::TransactionItem> out;
    for (auto a : amounts) {
      db::TransactionItem t;
      t.amount_cents = a;
      out.push_back(t);
    }
    return out;
  };
  EXPECT_EQ(db::sum_amount_cents(tx({})), 0);
  EXPECT_EQ(db::sum_amount_cents(tx({1000, -300})), 700);
  // One more than the largest value stays at the largest value, and the next check does the same
  // at the lower end.
  EXPECT_EQ(db::sum_amount_cents(tx({kMax, 1})), kMax);
  EXPECT_EQ(db::sum_amount_cents(tx({kMin, -1})), kMin);
}

TEST(Timeline, FiltersOrderAndLimit) {
  CaseVault v;
  v.add_case("c1");
  // The rows are written out of date order, with the undated one first, so the expected order has
  // to come from the query. e2 carries text that is not JSON in its persons column, and a literal
  // percent sign in its summary.
  v.exec(
      "INSERT INTO pages (id, case_id, seq_page_num, printed_page_label) VALUES ('pg', 'c1', 4, '第4页');"
      "INSERT INTO entities_events (id, case_id, page_id, block_id, event_date_sort, event_time, date_precision, "
      "event_title, event_type, involved_persons, event_summary) VALUES "
      "('e_undated', 'c1', NULL, 'b', NULL, NULL, 'unknown', 'U', 'payment', '[\"王_五\"]', NULL),"
      "('e2', 'c1', 'pg', 'b', '2024-01-02', '09:00', 'day', 'T2', 'payment', 'not json', '50% 付款'),"
      "('e1', 'c1', NULL, 'b', '2024-01-02', '08:00', 'day', 'T1', 'contract', '[\"Alice\",\"张三\"]', NULL),"
      "('e0', 'c1', NULL, 'b', '2023-12-31', NULL, 'day', 'T0', 'contract', NULL, NULL)");
  // Joins the identifiers in result order, so one string checks both the filter and the sorting.
  auto ids = [&](std::optional<std::string> type, std::optional<std::string> person) {
    auto r = db::get_case_timeline(v.db(), "c1", type, person);
    EXPECT_TRUE(r) << r.error();
    std::string out;
    for (const auto& e : *r) out += (out.empty() ? "" : ",") + e.id;
    return out;
  };
  // An absent filter and a blank one are separate inputs that must give the same result.
  struct Case { std::optional<std::string> type, person; std::string want; };
  // Without filters, e0 leads by date, e1 precedes e2 by time on the same day, and the undated
  // event is last. The type must match exactly, so Payment finds nothing, while the person filter
  // is a substring search that also reaches the summary, which is how 50% finds e2. If the percent
  // sign or underscore were not escaped, either one alone would match far more than the single row
  // expected.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "e0,e1,e2,e_undated"},
      {"", "  ", "e0,e1,e2,e_undated"},
      {"all", std::nullopt, "e0,e1,e2,e_undated"},
      {"payment", std::nullopt, "e2,e_undated"},
      {"Payment", std::nullopt, ""},
      {std::nullopt, " alice ", "e1"},  // LIKE ignores ASCII case
      {std::nullopt, "张三", "e1"},
      {std::nullopt, "50%", "e2"},
      {std::nullopt, "0%", "e2"},
      {std::nullopt, "%", "e2"},       // only a literal percent sign matches
      {std::nullopt, "王_五", "e_undated"},
      {std::nullopt, "_", "e_undated"},  // only a literal underscore matches
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids(c.type, c.person), c.want) << c.type.value_or("<absent>") << " / " << c.person.value_or("<absent>");

  auto all = db::get_case_timeline(v.db(), "c1", std::nullopt, std::nullopt);
  ASSERT_TRUE(all);
  const auto json = db::to_json(*all);
  // Index 2 is e2, after e0 and e1.
  EXPECT_EQ(json[2]["involved_persons"], util::OrderedJson::array()) << "invalid JSON reads as an empty list";
  EXPECT_EQ(json[2]["seq_page_num"], 4);
  EXPECT_EQ(json[2]["printed_page_label"], "第4页");
  EXPECT_EQ(json[1]["involved_persons"], (util::OrderedJson{"Alice", "张三"}));

  // Adds 600 events dated after the first ones. Padding the number to four digits makes text order
  // equal number order, so 0099 sorts before 0100.
  v.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
         "INSERT INTO entities_events (id, case_id, block_id, date_precision, event_title, event_date_sort) "
         "SELECT 'm' || i, 'c1', 'b', 'day', 't', printf('2025-%04d', i) FROM n");
  auto many = db::get_case_timeline(v.db(), "c1", std::nullopt, std::nullopt);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->size(), 500u);
  // The limit is 500 and the three events of 2023 and 2024 come first, leaving room for 497 of the
  // new ones. The undated event sorts last and falls off the end.
  EXPECT_EQ(many->back().id, "m497");
  // An unknown case gives a successful result here, unlike the overview, which reports an error.
  EXPECT_EQ(casetest::error_of(db::get_case_timeline(v.db(), "nope", std::nullopt, std::nullopt)), "<success>");

  Commands cmd(v.root(), v.db());
  // A null personName counts as absent. The two matches are e0 and e1, as the 600 added rows set
  // no type.
  auto via_command = cmd.call("get_case_timeline", {{"caseId", "c1"}, {"eventType", "contract"}, {"personName", nullptr}});
  ASSERT_TRUE(via_command) << via_command.error();
  EXPECT_EQ(via_command->size(), 2u);
}

// Rows that tie on every key of their order come in their place in the case
// (document, page, block, identifier), whatever order they were written in:
// each kind is written here last place first.
TEST(CaseOrders, TiesFollowThePlaceInTheCaseNotTheWriteOrder) {
  CaseVault v;
  v.add_case("c1");
  // k1 and k2 share a page and differ by block_index, k3 is on the next page, and k9 is in the
  // second document. Both documents have one title, so a sort by title cannot separate them.
  v.exec(
      "INSERT INTO documents (id, case_id, doc_title) VALUES ('da', 'c1', '同名'), ('db', 'c1', '同名');"
      "INSERT INTO pages (id, case_id, doc_id, seq_page_num) VALUES ('pa1', 'c1', 'da', 1), ('pa2', 'c1', 'da', 2), "
      "('pb1', 'c1', 'db', 1);"
      "INSERT INTO blocks (id, case_id, doc_id, page_id, block_index) VALUES ('k1', 'c1', 'da', 'pa1', 0), "
      "('k2', 'c1', 'da', 'pa1', 1), ('k3', 'c1', 'da', 'pa2', 0), ('k9', 'c1', 'db', 'pb1', 0);"
      "INSERT INTO entities_events (id, case_id, doc_id, page_id, block_id, event_date_sort, date_precision, "
      "event_title) VALUES ('e5', 'c1', 'db', 'pb1', 'k9', '2024-01-01', 'day', 't'), "
      "('e4', 'c1', 'da', 'pa2', 'k3', '2024-01-01', 'day', 't'), ('e3', 'c1', 'da', 'pa1', 'k2', '2024-01-01', 'day', 't'), "
      "('e2', 'c1', 'da', 'pa1', 'k1', '2024-01-01', 'day', 't'), ('e1', 'c1', 'da', 'pa1', 'k1', '2024-01-01', 'day', 't');"
      "INSERT INTO entities_stamps (id, case_id, doc_id, block_id, entity_name) VALUES ('s4', 'c1', 'da', 'k3', '某公司'), "
      "('s3', 'c1', 'db', 'k9', '某公司'), ('s2', 'c1', 'da', 'k2', '某公司'), ('s1', 'c1', 'da', 'k1', '某公司');"
      "INSERT INTO entities_finance (id, case_id, doc_id, block_id, trans_date, amount_cents) VALUES "
      "('f4', 'c1', 'db', 'k9', '2024-01-01', 500), ('f3', 'c1', 'da', 'k3', '2024-01-01', 500), "
      "('f2', 'c1', 'da', 'k2', '2024-01-01', 500), ('f1', 'c1', 'da', 'k1', '2024-01-01', 500);");
  // Takes the identifier getter as an argument because the three item types name that field
  // differently.
  auto joined = [](const auto& items, auto id) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ",") + id(item);
    return out;
  };
  auto timeline = db::get_case_timeline(v.db(), "c1", std::nullopt, std::nullopt);
  ASSERT_TRUE(timeline) << timeline.error();
  // e1 and e2 share block k1, so the identifier decides between them. The rest follow by block,
  // page and document.
  EXPECT_EQ(joined(*timeline, [](const auto& e) { return e.id; }), "e1,e2,e3,e4,e5");
  auto overview = db::get_case_overview(v.db(), "c1");
  ASSERT_TRUE(overview) << overview.error();
  // Page number ranks above document here: s3 on page 1 of db comes before s4 on page 2 of da.
  EXPECT_EQ(joined(overview->stamps, [](const auto& s) { return s.stamp_id; }), "s1,s2,s3,s4")
      << "name, title and page tie: the document, then the block";
  // For transactions the document ranks above the page: f3 on page 2 of da comes before f4 on page
  // 1 of db.
  EXPECT_EQ(joined(overview->transactions, [](const auto& t) { return t.transaction_id; }), "f1,f2,f3,f4");
}

}  // namespace
