/*
 * Checks the per-case switches and the custom hot-word list by calling the db functions on a fresh
 * vault, then reading the raw column back with SQL, so that both the returned and the stored value
 * are pinned. Each test adds one case only, which is why its SQL needs no WHERE clause.
 */
#include <gtest/gtest.h>

#include "cases/cases_fixture.h"
#include "db/case_switches.h"

namespace {

using casetest::CaseVault;

TEST(CaseSwitches, WriteTheValueAndRefuseAnUnknownCase) {
  CaseVault v;
  v.add_case("c1");
  // A known old stamp lets the check below tell a refreshed updated_at from an untouched one.
  v.exec("UPDATE cases SET updated_at = '2000-01-01'");
  auto r = db::toggle_case_mcp(v.db(), "c1", true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_NE(v.text("SELECT updated_at FROM cases"), "2000-01-01") << "the same value still refreshes updated_at";
  EXPECT_EQ(*db::toggle_case_mcp_redact(v.db(), "c1", true), true);
  EXPECT_EQ(*db::toggle_case_mcp(v.db(), "c1", false), false);
  EXPECT_EQ(v.text("SELECT mcp_enabled || mcp_redact FROM cases"), "01");
  EXPECT_EQ(casetest::error_of(db::toggle_case_mcp(v.db(), "nope", true)), "案件不存在: nope");

  EXPECT_EQ(db::get_case_security_level_opt(v.db(), "c1"), "saas");
  v.exec("UPDATE cases SET security_level = NULL");
  EXPECT_EQ(db::get_case_security_level_opt(v.db(), "c1"), std::nullopt);
  EXPECT_EQ(db::get_case_security_level_opt(v.db(), "nope"), std::nullopt);
}

TEST(CaseHotwords, NormaliseOnWriteAndRead) {
  CaseVault v;
  v.add_case("c1");
  std::string w48, w49;
  for (int i = 0; i < 48; ++i) w48 += "词";
  w49 = w48 + "词";
  // Entries are trimmed, then blanks and repeats go, the first spelling winning. Matching folds
  // ASCII case only: TESSORIN repeats Tessorin, while Ä and ä both stay. The limit is 48
  // characters, not bytes (w48 takes 144 bytes in UTF-8), and the 49-character word is dropped
  // rather than cut.
  auto r = db::set_case_custom_hotwords(v.db(), "c1", {" 原告 ", "原告", "Tessorin", "TESSORIN", "", w49, w48, "Ä", "ä"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (std::vector<std::string>{"原告", "Tessorin", w48, "Ä", "ä"}));
  EXPECT_EQ(v.text("SELECT custom_hotwords_json FROM cases"), "[\"原告\",\"Tessorin\",\"" + w48 + "\",\"Ä\",\"ä\"]");

  std::vector<std::string> many;
  for (int i = 0; i < 200; ++i) many.push_back("w" + std::to_string(i));
  EXPECT_EQ(db::set_case_custom_hotwords(v.db(), "c1", many)->size(), 120u);
  EXPECT_EQ(db::get_case_custom_hotwords(v.db(), "c1")->back(), "w119");

  // Another writer's longer list reads back whole; bad data reads as empty.
  std::string stored = "[";
  for (int i = 0; i < 150; ++i) stored += (i ? ",\"x" : "\"x") + std::to_string(i) + "\"";
  v.exec("UPDATE cases SET custom_hotwords_json = '" + stored + "]'");
  EXPECT_EQ(db::get_case_custom_hotwords(v.db(), "c1")->size(), 150u);
  for (const char* bad : {"'{\"a\":1}'", "'[1,2]'", "'not json'", "7"}) {
    v.exec(std::string("UPDATE cases SET custom_hotwords_json = ") + bad);
    EXPECT_TRUE(db::get_case_custom_hotwords(v.db(), "c1")->empty()) << bad;
  }

  EXPECT_EQ(db::set_case_custom_hotwords(v.db(), "c1", {})->size(), 0u);
  EXPECT_EQ(v.text("SELECT custom_hotwords_json FROM cases"), "[]");
  // An unknown case is no error: the write still returns the normalised list, and a read gives an
  // empty one.
  EXPECT_EQ(*db::set_case_custom_hotwords(v.db(), "nope", {"a"}), std::vector<std::string>{"a"});
  EXPECT_TRUE(db::get_case_custom_hotwords(v.db(), "nope")->empty());
}

}  // namespace
