/*
 * Drives the case group commands against a vault and checks both the reply text and the rows left
 * behind. A group lives in two places: a row in case_groups with a name and sort_order, and the
 * group_name text on cases. Listing, renaming, deleting and assigning have to keep the two in
 * step, so the tests often act through a command and then read the tables with plain SQL. Each
 * test builds its own vault, so no state passes between them.
 */
#include <gtest/gtest.h>

#include "cases/cases_fixture.h"
#include "db/case_groups.h"

namespace {

using casetest::CaseVault;
using casetest::Commands;
using casetest::text_of;

TEST(CaseGroups, CreateTrimsAppendsAndRefusesBadNames) {
  CaseVault v;
  Commands cmd(v.root(), v.db());
  EXPECT_EQ(text_of(cmd.call("list_case_groups")), "[]");
  EXPECT_EQ(text_of(cmd.call("create_case_group", {{"name", " 甲 "}})), R"(["甲"])");
  EXPECT_EQ(text_of(cmd.call("create_case_group", {{"name", "乙"}})), R"(["甲","乙"])");
  EXPECT_EQ(text_of(cmd.call("create_case_group", {{"name", "甲"}})), R"(["甲","乙"])");
  // The repeated create returned the same list and added no row, so places stay 0 and 1.
  EXPECT_EQ(v.text("SELECT group_concat(name || ':' || sort_order, ',') FROM case_groups"), "甲:0,乙:1");

  // The limit counts characters, not bytes: 48 copies of this character take 144 bytes in UTF-8
  // and are accepted, and one more is refused.
  std::string name48;
  for (int i = 0; i < 48; ++i) name48 += "字";
  EXPECT_TRUE(cmd.call("create_case_group", {{"name", name48}}));
  EXPECT_EQ(text_of(cmd.call("create_case_group", {{"name", name48 + "字"}})), "分组名称请控制在 48 个字符以内");
  // U+3000 is the ideographic space, so the blank check must know more than ASCII white space.
  EXPECT_EQ(text_of(cmd.call("create_case_group", {{"name", "\u3000"}})), "分组名称不能为空");
  EXPECT_EQ(text_of(cmd.call("rename_case_group", {{"oldName", " "}, {"newName", "x"}})), "分组名称不能为空");
}

TEST(CaseGroups, ListingAdoptsCaseOnlyNamesAfterStoredGroups) {
  CaseVault v;
  // All three share sort_order 0, so created_at decides next and B, the newest, goes last although
  // it was inserted first.
  v.exec("INSERT INTO case_groups (name, sort_order, created_at) VALUES ('B', 0, '2024-01-02'), ('A', 0, '2024-01-01'),"
         "('C', 0, '2024-01-01')");
  v.add_case("c1");
  v.exec("UPDATE cases SET group_name = ' Z ' WHERE id = 'c1'");
  auto conn = v.conn();
  EXPECT_EQ(db::query_case_groups_conn(conn), (std::vector<std::string>{"A", "C", "B", "Z"}));
  // Listing also writes: Z is stored trimmed, at the place equal to the number of groups before
  // it. The highest sort_order plus one would have given 1.
  EXPECT_EQ(v.text("SELECT sort_order FROM case_groups WHERE name = 'Z'"), "3");
}

TEST(CaseGroups, RenameAndDeleteMoveCasesTogether) {
  CaseVault v;
  Commands cmd(v.root(), v.db());
  for (const char* id : {"c1", "c2", "c3"}) v.add_case(id);
  ASSERT_TRUE(cmd.call("create_case_group", {{"name", "A"}}));
  ASSERT_TRUE(cmd.call("create_case_group", {{"name", "B"}}));
  ASSERT_TRUE(cmd.call("set_case_group", {{"caseId", "c1"}, {"groupName", "A"}}));
  ASSERT_TRUE(cmd.call("set_case_group", {{"caseId", "c2"}, {"groupName", "B"}}));
  // A marker date that makes a later write to updated_at visible.
  v.exec("UPDATE cases SET updated_at = '2000-01-01'");

  // Equal after trimming: nothing happens.
  EXPECT_EQ(text_of(cmd.call("rename_case_group", {{"oldName", "A"}, {"newName", "A "}})), R"(["A","B"])");
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM cases WHERE updated_at != '2000-01-01'"), 0);

  // Merging A into the existing B keeps B's place and moves A's cases.
  EXPECT_EQ(text_of(cmd.call("rename_case_group", {{"oldName", "A"}, {"newName", "B"}})), R"(["B"])");
  EXPECT_EQ(v.text("SELECT group_concat(id, ',') FROM cases WHERE group_name = 'B'"), "c1,c2");
  EXPECT_EQ(v.text("SELECT sort_order FROM case_groups WHERE name = 'B'"), "1");

  EXPECT_EQ(text_of(cmd.call("rename_case_group", {{"oldName", "B"}, {"newName", "新"}})), R"(["新"])");
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM cases WHERE group_name = '新'"), 2);

  EXPECT_EQ(text_of(cmd.call("delete_case_group", {{"name", "新"}})), "[]");
  // c1 and c2 lose their group here, and c3 never had one, which makes 3.
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM cases WHERE group_name = ''"), 3);
  // A blank name is no error for delete, unlike create and rename.
  EXPECT_EQ(text_of(cmd.call("delete_case_group", {{"name", "  "}})), "[]");

  // A case-only name renamed lands at place 0; deleting a case-only name ungroups.
  v.exec("UPDATE cases SET group_name = 'Old' WHERE id = 'c3'");
  EXPECT_EQ(text_of(cmd.call("rename_case_group", {{"oldName", "Old"}, {"newName", "Q"}})), R"(["Q"])");
  EXPECT_EQ(v.text("SELECT sort_order FROM case_groups WHERE name = 'Q'"), "0");
}

TEST(CaseGroups, RenameThatFailsMidwayChangesNothing) {
  CaseVault v;
  v.add_case("c1");
  // The trigger aborts the update of cases, so a rename that is not one transaction could leave
  // the group row and its cases with different names.
  v.exec("INSERT INTO case_groups (name) VALUES ('A'); UPDATE cases SET group_name = 'A';"
         "CREATE TRIGGER no_move BEFORE UPDATE OF group_name ON cases BEGIN SELECT RAISE(ABORT, 'blocked'); END;");
  auto r = db::rename_case_group(v.db(), "A", "B");
  EXPECT_EQ(casetest::error_of(r), "更新案件分组失败: blocked");
  EXPECT_EQ(v.text("SELECT group_concat(name) FROM case_groups"), "A");
}

TEST(CaseGroups, SetCaseGroupUngroupsOnBlankAndKeepsANewNameForAnUnknownCase) {
  CaseVault v;
  Commands cmd(v.root(), v.db());
  v.add_case("c1");
  auto a = cmd.call("set_case_group", {{"caseId", "c1"}, {"groupName", " G "}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ((*a)["group_name"], "G");
  // JSON null and blank text both mean no group.
  for (util::Json g : {util::Json(nullptr), util::Json("   ")}) {
    auto b = cmd.call("set_case_group", {{"caseId", "c1"}, {"groupName", g}});
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ((*b)["group_name"], "");
  }
  // The call fails, yet H is stored and stays in the list below. G stays too, though no case uses
  // it any more.
  EXPECT_EQ(text_of(cmd.call("set_case_group", {{"caseId", "nope"}, {"groupName", "H"}})), "案件不存在: nope");
  EXPECT_EQ(text_of(cmd.call("list_case_groups")), R"(["G","H"])");
}

}  // namespace
