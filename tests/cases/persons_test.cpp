/*
 * Checks the edits a user can make to the persons of a case: setting and unlocking a role, marking
 * a client, and adding or changing a person by hand. Edits go through Commands, and row() then
 * reads the stored values back, so a right reply with a wrong write is still caught. Two cases are
 * seeded so that an edit sent with the wrong case can be seen to fail. The last test calls the
 * query for client names directly.
 */
#include <gtest/gtest.h>

#include "cases/cases_fixture.h"
#include "db/persons.h"

namespace {

using casetest::CaseVault;
using casetest::Commands;
using casetest::text_of;

struct PersonsTest : ::testing::Test {
  CaseVault v;
  // Declared after v because its initializer reads v, and members are initialized in the order
  // they are declared.
  Commands cmd{v.root(), v.db()};
  void SetUp() override {
    v.add_case("c1");
    v.add_case("c2");
    v.exec("INSERT INTO entities_persons (id, case_id, name, person_role, is_our_client, id_card_or_code) VALUES "
           "('p1', 'c1', '张三', 'plaintiff', 1, '110'), ('p2', 'c1', '李四', NULL, 0, NULL),"
           "('q1', 'c2', '王五', 'defendant', 0, NULL)");
  }
  // Packs one person into name, role, client flag, lock, code and contact; q1 starts as
  // 王五|defendant|0|0|NULL|NULL. COALESCE is needed because one NULL would turn the whole joined
  // text into NULL.
  std::string row(const std::string& id) {
    return v.text("SELECT name || '|' || COALESCE(person_role, 'NULL') || '|' || is_our_client || '|' || role_locked || "
                  "'|' || COALESCE(id_card_or_code, 'NULL') || '|' || COALESCE(contact_info, 'NULL') FROM "
                  "entities_persons WHERE id = '" + id + "'");
  }
};

TEST_F(PersonsTest, RoleLockAndExcludedTombstone) {
  // Roles are matched exactly, with no change of case and no trimming. The refused value is echoed
  // as given, so the second message keeps its leading space.
  EXPECT_EQ(text_of(cmd.call("update_person_role", {{"caseId", "c1"}, {"personId", "p1"}, {"personRole", "Plaintiff"}})),
            "不支持的主体角色类型: Plaintiff");
  EXPECT_EQ(text_of(cmd.call("update_person_role", {{"caseId", "c1"}, {"personId", "p1"}, {"personRole", " agent"}})),
            "不支持的主体角色类型:  agent");
  EXPECT_EQ(text_of(cmd.call("update_person_role", {{"caseId", "c1"}, {"personId", "p2"}, {"personRole", "witness"}})),
            "null");
  // Setting a role by hand also sets the lock, the fourth value.
  EXPECT_EQ(row("p2"), "李四|witness|0|1|NULL|NULL");
  EXPECT_EQ(text_of(cmd.call("unlock_person_role", {{"caseId", "c1"}, {"personId", "p2"}})), "null");
  EXPECT_EQ(row("p2"), "李四|witness|0|0|NULL|NULL") << "unlocking keeps the role";

  // Excluding a client clears the flag; unlocking the tombstone deletes it.
  EXPECT_EQ(text_of(cmd.call("update_person_role", {{"caseId", "c1"}, {"personId", "p1"}, {"personRole", "excluded"}})),
            "null");
  EXPECT_EQ(row("p1"), "张三|excluded|0|1|110|NULL");
  EXPECT_EQ(text_of(cmd.call("unlock_person_role", {{"caseId", "c1"}, {"personId", "p1"}})), "null");
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM entities_persons WHERE id = 'p1'"), 0);
  // The row is gone by now, so a second unlock finds nobody to act on.
  EXPECT_EQ(text_of(cmd.call("unlock_person_role", {{"caseId", "c1"}, {"personId", "p1"}})), "未找到对应当事人记录: p1");
}

TEST_F(PersonsTest, ClientFlagIsPerCase) {
  // q1 exists but belongs to c2, so the lookup must use the case as well as the person.
  EXPECT_EQ(text_of(cmd.call("toggle_person_client", {{"caseId", "c1"}, {"personId", "q1"}, {"isOurClient", true}})),
            "未找到对应当事人记录: q1");
  EXPECT_EQ(row("q1"), "王五|defendant|0|0|NULL|NULL");
  // The reply is the new flag. Unlike a role change, this leaves the lock at 0.
  EXPECT_EQ(text_of(cmd.call("toggle_person_client", {{"caseId", "c1"}, {"personId", "p2"}, {"isOurClient", true}})),
            "true");
  EXPECT_EQ(row("p2"), "李四|NULL|1|0|NULL|NULL");
}

TEST_F(PersonsTest, ManualUpsertByNameByIdAndNew) {
  // By name: collapses white space, keeps what is not given.
  auto a = cmd.call("upsert_manual_person", {{"caseId", "c1"}, {"name", " 张三 "}, {"personRole", "defendant"},
                                             {"contactInfo", " 139 "}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ((*a)["id"], "p1");
  // The call gave no code and no client flag, so 110 and 1 survive. The role is replaced and
  // locked, and the contact is stored trimmed.
  EXPECT_EQ(row("p1"), "张三|defendant|1|1|110|139");

  // New person: inner runs collapse, client defaults to false.
  auto b = cmd.call("upsert_manual_person", {{"caseId", "c1"}, {"personId", "  "}, {"name", " 赵   六 "},
                                             {"personRole", "witness"}});
  ASSERT_TRUE(b) << b.error();
  const std::string id = (*b)["id"];
  // The prefix takes 4 characters, leaving 12 for the rest. The blank personId was treated as
  // absent, so a new row was made.
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.rfind("per_", 0), 0u);
  EXPECT_EQ(text_of(b),
            R"({"id":")" + id + R"(","name":"赵 六","id_card_or_code":null,"person_role":"witness",)"
            R"("counterclaim_role":null,"appellate_role":null,"contact_info":null,"first_seen_doc_id":null,)"
            R"("first_seen_doc_title":null,"is_our_client":false,"role_locked":true})");

  // By identifier: an absent code clears it; the client flag is kept.
  ASSERT_TRUE(cmd.call("upsert_manual_person", {{"caseId", "c1"}, {"personId", "p1"}, {"name", "张三丰"},
                                                {"personRole", "other"}}));
  // The contact 139 stored above is cleared too. An edit by identifier replaces the optional text
  // fields, while an edit by name keeps those left out.
  EXPECT_EQ(row("p1"), "张三丰|other|1|1|NULL|NULL");

  // This role can be set with update_person_role but not through a manual entry.
  EXPECT_EQ(text_of(cmd.call("upsert_manual_person", {{"caseId", "c1"}, {"name", "X"}, {"personRole", "excluded"}})),
            "不支持的主体角色类型: excluded");
  EXPECT_EQ(text_of(cmd.call("upsert_manual_person", {{"caseId", "c1"}, {"name", " \t"}, {"personRole", "other"}})),
            "主体名称不能为空");
  // The identifier is looked up within c1, so a person of c2 is reported as not found and no new
  // row is made in its place.
  EXPECT_EQ(text_of(cmd.call("upsert_manual_person", {{"caseId", "c1"}, {"personId", "q1"}, {"name", "X"},
                                                      {"personRole", "other"}})),
            "未找到对应当事人记录: q1");
}

TEST_F(PersonsTest, ClientNamesTakeEightRowsInIdOrder) {
  // k2 and k3 both get the name N2, so the ten client rows hold nine different names.
  for (int i = 0; i < 10; ++i) {
    const std::string n = std::to_string(i);
    v.exec("INSERT INTO entities_persons (id, case_id, name, is_our_client) VALUES ('k" + n + "', 'c2', '" +
           (i == 3 ? std::string("N2") : "N" + n) + "', 1)");
  }
  auto names = db::list_case_client_names(v.db(), "c2");
  // The limit of eight rows applies before duplicates are removed: k0 to k7 give eight names, N2
  // appears twice, and seven remain. N8 is not pulled in to fill the gap.
  EXPECT_EQ(names, (std::vector<std::string>{"N0", "N1", "N2", "N4", "N5", "N6", "N7"}));
}

}  // namespace
