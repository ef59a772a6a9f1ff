// The redaction dictionary through its five commands on a real vault.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "redaction/redaction_fixture.h"

namespace {

using namespace redactiontest;

// Checks how redaction rules are added, edited, listed, switched and deleted. Each test gets its
// own vault with the cases c1 and c2, sends commands through cmd, and uses SQL on the same
// database to plant rows or read back what was stored. Most rules go to c1, while c2 shows where a
// command must stop at the border between cases.
class Dictionary : public ::testing::Test {
 protected:
  // Both cases must exist before any rule, since a rule naming an unknown case fails the foreign
  // key.
  Dictionary() : cmd(v.root(), v.db()) {
    v.add_case("c1");
    v.add_case("c2");
  }
  // The given fields replace the defaults key by key. The original text has no default, so each
  // caller supplies it; adding an "id" turns the call from an insert into an edit.
  lib::Answer upsert(const Json& fields) {
    Json args = {{"caseId", "c1"}, {"category", "person"}, {"aliases", Json::array()}, {"enabled", true}};
    args.update(fields);
    return cmd.call("upsert_redaction_entry", args);
  }
  // Counts the rules of both cases, so a row written to the wrong one shows up too.
  std::int64_t rules() const { return v.count("SELECT COUNT(*) FROM case_redaction_entries"); }

  // Must stay declared before cmd, whose constructor takes this vault's root and database.
  casetest::CaseVault v;
  Commands cmd;
};

// The category must match exactly: "Person", " person" and "" are all stored as custom. The label
// then follows the script of the text, so for org "Acme Ltd" gives ORG, "ACME公司" gives 单位 and
// "佐藤さん", with its kana, gives 法人.
TEST_F(Dictionary, NewRulesAreNormalisedAndGetATokenLabelledByCategoryAndLanguage) {
  struct Case {
    std::string category, original;
    std::string stored_category, label;
  } cases[] = {
      {"person", "王某", "person", "人物"},
      {"org", "Acme Ltd", "org", "ORG"},
      {"org", "ACME公司", "org", "单位"},
      {"org", "佐藤さん", "org", "法人"},
      {"id_number", "123456789", "id_number", "证件号"},
      {"account_id", "zhang_san", "account_id", "HANDLE"},
      {"custom", "ID 12", "custom", "REDACTED"},
      {"Person", "李四", "custom", "敏感词"},
      {" person", "Bob", "custom", "REDACTED"},
      {"", "赵六", "custom", "敏感词"},
      {"case_number", " \u3000（2023）京0105民初1号\t", "case_number", "案号"},
  };
  std::set<std::string> tokens;
  for (const auto& c : cases) {
    auto r = upsert({{"category", c.category}, {"originalText", c.original}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["category"], c.stored_category) << c.original;
    EXPECT_EQ((*r)["original_text"], util::trim(c.original));
    EXPECT_EQ((*r)["source"], "manual");
    EXPECT_EQ((*r)["hit_count"], 0);
    const std::string token = (*r)["token"];
    EXPECT_TRUE(std::regex_match(token, std::regex("\\[" + c.label + "_[2-9A-HJ-NP-Z]{4}\\]"))) << token;
    EXPECT_TRUE(tokens.insert(token).second) << "token used twice: " << token;
    // The 16 characters are "red_" and 12 more.
    EXPECT_TRUE(std::string((*r)["id"]).starts_with("red_") && std::string((*r)["id"]).size() == 16);
  }
}

// Six aliases go in and three stay. " 张三  " equals the original once both are trimmed, and two are
// blank. The repeated 老张 is kept twice, and "张 三" differs from the original by its inner space.
TEST_F(Dictionary, AliasesAreTrimmedAndCopiesOfTheOriginalOrBlanksDropped) {
  auto r = upsert({{"originalText", " 张三 "}, {"aliases", {" 张三  ", "", "  ", "老张", "老张", "张 三"}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["aliases"], Json({"老张", "老张", "张 三"}));
  // The column is compared as text, so it must hold compact JSON with the Chinese characters
  // unescaped.
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM case_redaction_entries WHERE aliases_json = '[\"老张\",\"老张\",\"张 三\"]'"), 1);
}

TEST_F(Dictionary, RefusalsWriteNothing) {
  ASSERT_TRUE(upsert({{"originalText", "张三"}}));
  // Planted by SQL so that its id is known and it belongs to c2, while upsert sends c1 by default.
  v.exec("INSERT INTO case_redaction_entries (id, case_id, category, original_text, token) "
         "VALUES ('red_other', 'c2', 'person', '王五', '[人物_2222]')");
  struct Case {
    Json fields;
    std::string want;
  } cases[] = {
      {{{"originalText", " \u3000\n"}}, "敏感原文不能为空"},
      {{{"originalText", "x"}, {"caseId", "nope"}}, "新增脱敏规则失败: FOREIGN KEY constraint failed"},
      {{{"originalText", "新文本"}, {"id", "red_missing"}}, "Query returned no rows"},
      // Another case's rule is neither changed nor answered.
      {{{"originalText", "改写"}, {"id", "red_other"}}, "Query returned no rows"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(upsert(c.fields)), c.want) << c.fields.dump();
  // The two rules from before the loop are the only ones left after four refusals.
  EXPECT_EQ(rules(), 2);
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM case_redaction_entries WHERE original_text = '王五' AND case_id = 'c2'"), 1);
  // Blanks count as no id, so this is an insert and not a search for a rule that is missing.
  auto blank_id = upsert({{"originalText", "李四"}, {"id", "   "}});
  ASSERT_TRUE(blank_id) << blank_id.error();
  EXPECT_NE((*blank_id)["id"], "   ");
  EXPECT_EQ(rules(), 3) << "an id of blanks adds a rule";
}

TEST_F(Dictionary, AnEditKeepsTokenSourceAndHitCount) {
  auto added = upsert({{"originalText", "张三"}});
  ASSERT_TRUE(added);
  const std::string id = (*added)["id"], token = (*added)["token"];
  // A new rule starts as manual with 0 hits. Other values are set here, as otherwise an edit that
  // reset them would look the same as one that kept them.
  v.exec("UPDATE case_redaction_entries SET source = 'auto', hit_count = 7 WHERE id = '" + id + "'");
  auto edited = upsert({{"id", id}, {"category", "org"}, {"originalText", "张三公司"}, {"aliases", {"张司"}},
                        {"enabled", false}});
  ASSERT_TRUE(edited) << edited.error();
  // Compared as text, so the order of the fields counts too. The token is still the one made for a
  // person, although the category is now org.
  EXPECT_EQ(text_of(edited), util::dump_compact(util::OrderedJson{
                                 {"id", id}, {"case_id", "c1"}, {"category", "org"}, {"original_text", "张三公司"},
                                 {"aliases", {"张司"}}, {"token", token}, {"enabled", false}, {"source", "auto"},
                                 {"hit_count", 7}}));
}

TEST_F(Dictionary, ListingOrderAndStoredAliasesOfAnotherShape) {
  EXPECT_EQ(text_of(cmd.call("list_redaction_entries", {{"caseId", "c1"}})), "[]");
  // id, enabled, hit count, original, aliases_json
  v.exec("INSERT INTO case_redaction_entries (id, case_id, category, original_text, aliases_json, token, enabled, "
         "hit_count) VALUES "
         "('red_a', 'c1', 'person', '甲', '{\"x\":1}', '[人物_AAAA]', 0, 99),"
         "('red_b', 'c1', 'person', '乙乙', '[\"b\"]', '[人物_BBBB]', 1, 1),"
         "('red_c', 'c1', 'person', '丙', 'not json', '[人物_CCCC]', 1, 5),"
         "('red_e', 'c1', 'person', '丁', '[1, 2]', '[人物_EEEE]', 1, 1),"
         "('red_d', 'c1', 'person', '戊', '[]', '[人物_DDDD]', 1, 1),"
         "('red_z', 'c2', 'person', '己', '[]', '[人物_ZZZZ]', 1, 100)");
  auto list = cmd.call("list_redaction_entries", {{"caseId", "c1"}});
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> ids;
  for (const auto& e : *list) ids.push_back(e["id"]);
  // Enabled rules come first, then higher hit counts: red_c has 5. The three with 1 hit follow in
  // id order, red_d before red_e although it was inserted later.
  EXPECT_EQ(ids, (std::vector<std::string>{"red_c", "red_b", "red_d", "red_e", "red_a"}));
  EXPECT_EQ((*list)[1]["aliases"], Json({"b"}));
  // These are red_c, red_e and red_a, whose stored aliases are no JSON, a list of numbers and an
  // object. Each reads as an empty list, and the rule is still listed.
  for (std::size_t i : {0u, 3u, 4u}) EXPECT_EQ((*list)[i]["aliases"], Json::array()) << (*list)[i]["id"];
  // red_a has the most hits in c1 and still comes last, because it is disabled.
  EXPECT_EQ((*list)[4]["hit_count"], 99);
}

TEST_F(Dictionary, ToggleOneAllAndDelete) {
  v.exec("INSERT INTO case_redaction_entries (id, case_id, category, original_text, token, enabled) VALUES "
         "('r1', 'c1', 'person', '甲', '[人物_AAAA]', 1), ('r2', 'c1', 'org', '乙公司', '[单位_BBBB]', 1), "
         "('r3', 'c2', 'person', '丙', '[人物_CCCC]', 1)");
  // SUM gives NULL when no row matches, which COALESCE turns into 0.
  auto enabled = [&] {
    return v.count("SELECT COALESCE(SUM(enabled), 0) FROM case_redaction_entries WHERE case_id = 'c1'");
  };
  EXPECT_EQ(text_of(cmd.call("toggle_redaction_entry", {{"id", "nope"}, {"enabled", false}})), "脱敏规则不存在: nope");
  // The answer is the state asked for, and setting the state a rule already has is no error.
  EXPECT_EQ(text_of(cmd.call("toggle_redaction_entry", {{"id", "r1"}, {"enabled", true}})), "true");
  EXPECT_EQ(text_of(cmd.call("toggle_redaction_entry", {{"id", "r1"}, {"enabled", false}})), "false");
  EXPECT_EQ(enabled(), 1);

  struct Case {
    Json category;  // null: absent
    bool flag;
    std::string want;
    std::int64_t enabled_after;
  } cases[] = {
      {"ALL", false, "0", 1},      {" all", false, "0", 1},       {"all", true, "2", 2},
      {"", false, "2", 0},         {nullptr, true, "2", 2},       {"person", false, "1", 1},
      {"Person", true, "0", 1},    {"nothing", true, "0", 1},
  };
  // The rows build on each other, so their order matters: the first starts with only r2 enabled.
  // The answer counts the rules matched, not those changed, so "all" answers 2 although r2 was
  // already on. "", "all" and an absent category match every rule of the case; "ALL" and " all"
  // match none.
  for (const auto& c : cases) {
    Json args = {{"caseId", "c1"}, {"enabled", c.flag}};
    if (!c.category.is_null()) args["category"] = c.category;
    EXPECT_EQ(text_of(cmd.call("toggle_all_redaction_entries", args)), c.want) << c.category;
    EXPECT_EQ(enabled(), c.enabled_after) << c.category;
  }
  EXPECT_EQ(v.count("SELECT enabled FROM case_redaction_entries WHERE id = 'r3'"), 1) << "other case untouched";

  EXPECT_EQ(text_of(cmd.call("delete_redaction_entry", {{"id", "r1"}})), "null");
  // Deleting a rule that is already gone succeeds, unlike toggling one.
  EXPECT_EQ(text_of(cmd.call("delete_redaction_entry", {{"id", "r1"}})), "null");
  EXPECT_EQ(rules(), 2);
}

}  // namespace
