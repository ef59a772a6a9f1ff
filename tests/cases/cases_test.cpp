/*
 * Runs the case commands (create, update, delete, list) through the dispatcher against a vault of
 * the test's own, and checks both the answer and the rows left behind. Arguments go in as JSON
 * through Commands::call, which waits for the answer; SQL on the vault then shows what was
 * written. The vault is declared before the Commands that use its paths, so it also outlives them.
 * Several tests reuse one case or one argument object from step to step, so their order matters.
 */
#include <gtest/gtest.h>

#include "cases/cases_fixture.h"
#include "db/case_folders.h"
#include "db/cases.h"

namespace {

using casetest::CaseVault;
using casetest::Commands;
using casetest::text_of;

// The stored columns that the case dialog decides.
std::string stored(const CaseVault& v, const std::string& id) {
  // Joins the columns in a fixed order. In general|auto|first_instance|auto|na||NULL|NULL|auto|1
  // the client side is na, the party role is empty, profile and number are NULL, and the last 1 is
  // mcp_enabled. Joining a NULL in SQL makes the whole text NULL, hence the COALESCE on the two
  // columns expected to hold one.
  return v.text(
      "SELECT practice_area || '|' || practice_area_source || '|' || trial_stage || '|' || trial_stage_source || '|' "
      "|| client_side || '|' || client_party_role || '|' || COALESCE(filing_profile, 'NULL') || '|' || "
      "COALESCE(case_number, 'NULL') || '|' || case_number_source || '|' || mcp_enabled FROM cases WHERE id = '" +
      id + "'");
}

TEST(CreateCase, NormalisesEveryFieldInTheDocumentedOrder) {
  // The rows show which field overrules which. non_litigation replaces the given stage and drops
  // the client's side and role. The role appellant_def sets the side to defendant even though
  // plaintiff was given, while agent implies no side and leaves plaintiff standing. A side without
  // a role, or with the role na, is copied into the role. A given practice area or case number
  // gets the source manual; a stage stays auto unless its source says otherwise.
  struct Case { util::Json args; std::string want; };
  const Case cases[] = {
      {{{"name", "  案件一 "}, {"securityLevel", "saas"}},
       "general|auto|first_instance|auto|na||NULL|NULL|auto|1"},
      {{{"name", "A"}, {"securityLevel", "local_only"}, {"caseNumber", " (2024)京01民初1号 "}},
       "general|auto|first_instance|auto|na||NULL|(2024)京01民初1号|manual|0"},
      {{{"name", "A"}, {"securityLevel", "saas"}, {"practiceArea", "non_litigation"}, {"trialStage", "second_instance"},
        {"clientPartyRole", "plaintiff"}, {"clientSide", "defendant"}},
       "non_litigation|manual|non_litigation|auto|na||NULL|NULL|auto|1"},
      {{{"name", "A"}, {"securityLevel", "saas"}, {"clientPartyRole", "appellant_def"}, {"clientSide", "plaintiff"}},
       "general|auto|first_instance|auto|defendant|appellant_def|NULL|NULL|auto|1"},
      {{{"name", "A"}, {"securityLevel", "saas"}, {"clientPartyRole", " agent "}, {"clientSide", "plaintiff"}},
       "general|auto|first_instance|auto|plaintiff|agent|NULL|NULL|auto|1"},
      {{{"name", "A"}, {"securityLevel", "saas"}, {"clientSide", "respondent"}},
       "general|auto|first_instance|auto|respondent|respondent|NULL|NULL|auto|1"},
      {{{"name", "A"}, {"securityLevel", "saas"}, {"clientPartyRole", "na"}, {"clientSide", "claimant"}},
       "general|auto|first_instance|auto|claimant|claimant|NULL|NULL|auto|1"},
      {{{"name", "A"}, {"securityLevel", "byok"}, {"practiceArea", "administrative"}, {"trialStage", "admin_review"},
        {"trialStageSource", "Manual"}},
       "administrative|manual|admin_review|manual|na||administrative|NULL|auto|1"},
      {{{"name", "A"}, {"securityLevel", "saas"}, {"trialStage", "admin_review"}, {"filingProfile", " civil "}},
       "general|auto|admin_review|auto|na||civil|NULL|auto|1"},
  };
  // A vault for each row, so a case or group from an earlier row cannot influence the next.
  for (const auto& c : cases) {
    CaseVault v;
    Commands cmd(v.root(), v.db());
    auto a = cmd.call("create_case", c.args);
    ASSERT_TRUE(a) << a.error() << " for " << c.args.dump();
    const std::string id = (*a)["id"];
    EXPECT_EQ(id.size(), 17u);
    EXPECT_EQ(stored(v, id), c.want) << c.args.dump();
  }
}

TEST(CreateCase, RefusalsWriteNothing) {
  // Each row gives the first complaint, which fixes the order of the checks: a blank name together
  // with the area tax reports tax, so the area is checked before the name. The security level is
  // compared exactly, without trimming or folding case. An ideographic space alone counts as an
  // empty name.
  struct Case { util::Json args; std::string want; };
  const Case cases[] = {
      {{{"name", "A"}, {"securityLevel", " saas"}}, "不支持的保密级别:  saas"},
      {{{"name", "A"}, {"securityLevel", "SAAS"}}, "不支持的保密级别: SAAS"},
      {{{"name", " "}, {"securityLevel", "saas"}, {"practiceArea", "tax"}},
       "不支持的业务类型: tax（可选：general, civil, criminal, administrative, non_litigation）"},
      {{{"name", "\u3000"}, {"securityLevel", "saas"}}, "案件名称不能为空"},
      {{{"name", "A"}, {"securityLevel", "saas"}, {"trialStage", "appeal"}}, "不支持的审级/程序阶段: appeal"},
      {{{"securityLevel", "saas"}},
       "invalid args `name` for command `create_case`: command create_case missing required key name"},
  };
  // One vault serves all rows, so the single count at the end covers every refusal.
  CaseVault v;
  Commands cmd(v.root(), v.db());
  for (const auto& c : cases) EXPECT_EQ(text_of(cmd.call("create_case", c.args)), c.want) << c.args.dump();
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM cases"), 0);
}

TEST(CreateCase, FailedFolderStepRemovesTheCaseSoARetryMakesNoDuplicate) {
  CaseVault v;
  Commands cmd(v.root(), v.db());
  // A plain file passes the broad-folder check but cannot be a folder, so creation fails after the
  // case and its group have been written and has to undo both.
  const auto file = v.tmp().write("work/not-a-folder.txt", "x");
  util::Json args = {{"name", "A"}, {"securityLevel", "saas"}, {"groupName", "新分组"}, {"sourceDir", file.string()}};
  EXPECT_EQ(text_of(cmd.call("create_case", args)), "所选路径不是有效文件夹: " + file.string());
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM cases"), 0);
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM case_groups"), 0) << "the group only this case brought goes too";

  // This folder does not exist yet and is created by the command; canonical() below would throw if
  // it were missing.
  args["sourceDir"] = (v.tmp() / "work/case-a").string();
  auto ok = cmd.call("create_case", args);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["group_name"], "新分组");
  EXPECT_EQ((*ok)["source_dir"], std::filesystem::canonical(v.tmp() / "work/case-a").string());
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM cases"), 1);

  // A group that existed before stays when a later create fails.
  args["sourceDir"] = file.string();
  EXPECT_FALSE(cmd.call("create_case", args));
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM cases"), 1);
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM case_groups"), 1);

  // A broad folder is refused before anything is written.
  args["sourceDir"] = v.root().string();
  // The arguments still name the existing group, so an unchanged case count is what shows the
  // refusal.
  EXPECT_EQ(text_of(cmd.call("create_case", args)), db::kOverlyBroadDirMessage);
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM cases"), 1);
}

TEST(UpdateCase, AbsentFieldsKeepOrClearAsDocumented) {
  CaseVault v;
  Commands cmd(v.root(), v.db());
  auto created = cmd.call("create_case", {{"name", "A"}, {"securityLevel", "saas"}, {"caseNumber", "N1"},
                                          {"practiceArea", "civil"}, {"trialStage", "retrial"},
                                          {"trialStageSource", "manual"}, {"clientPartyRole", "plaintiff"},
                                          {"groupName", "G"}});
  ASSERT_TRUE(created) << created.error();
  const std::string id = (*created)["id"];
  // Creating the case with a number set the source to manual. Forcing it to auto makes it visible
  // whether the next update leaves the source alone.
  v.exec("UPDATE cases SET case_number_source = 'auto' WHERE id = '" + id + "'");

  // Same number keeps its source; no practice area keeps the stored one and its source.
  auto a = cmd.call("update_case", {{"caseId", id}, {"name", "A2"}, {"securityLevel", "saas"}, {"caseNumber", " N1 "}});
  ASSERT_TRUE(a) << a.error();
  // N1 with spaces around it equals the stored number after trimming, so auto survives. Stage,
  // side and role were not sent and keep their values.
  EXPECT_EQ(stored(v, id), "civil|manual|retrial|manual|plaintiff|plaintiff|NULL|N1|auto|1");
  EXPECT_EQ((*a)["group_name"], "G") << "no groupName leaves the group";

  // A different number is manual; no number clears it; a blank group ungroups.
  ASSERT_TRUE(cmd.call("update_case", {{"caseId", id}, {"name", "A"}, {"securityLevel", "saas"}, {"caseNumber", "N2"}}));
  EXPECT_EQ(v.text("SELECT case_number_source FROM cases WHERE id = '" + id + "'"), "manual");
  // The role na clears the stored role here and the side claimant is kept beside it, whereas
  // create_case would copy claimant into the role. Leaving out caseNumber removes the number and
  // resets its source to auto.
  auto b = cmd.call("update_case", {{"caseId", id}, {"name", "A"}, {"securityLevel", "on_premise"}, {"groupName", " "},
                                    {"clientPartyRole", "na"}, {"clientSide", "claimant"}});
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(stored(v, id), "civil|manual|retrial|manual|claimant||NULL|NULL|auto|1");
  EXPECT_EQ((*b)["group_name"], "");

  // The new stage comes without a source and keeps the stored manual. It also sets the filing
  // profile, and local_only turns mcp_enabled to 0.
  ASSERT_TRUE(cmd.call("update_case", {{"caseId", id}, {"name", "A"}, {"securityLevel", "local_only"},
                                       {"trialStage", "labor_arbitration"}}));
  EXPECT_EQ(stored(v, id), "civil|manual|labor_arbitration|manual|claimant||labor_arbitration|NULL|auto|0");

  // Validation order differs from creation: the empty name comes first.
  EXPECT_EQ(text_of(cmd.call("update_case", {{"caseId", id}, {"name", " "}, {"securityLevel", "saas"},
                                             {"practiceArea", "tax"}})),
            "案件名称不能为空");
  EXPECT_EQ(text_of(cmd.call("update_case", {{"caseId", "case_nope"}, {"name", "A"}, {"securityLevel", "saas"}})),
            "案件不存在: case_nope");
}

TEST(UpdateCase, TrialStageAloneMovesTheFilingProfile) {
  CaseVault v;
  Commands cmd(v.root(), v.db());
  auto created = cmd.call("create_case", {{"name", "A"}, {"securityLevel", "saas"}, {"trialStage", "arbitration"}});
  ASSERT_TRUE(created) << created.error();
  const std::string id = (*created)["id"];
  // The steps run on one case, and whatever a step leaves out falls back to its default instead of
  // keeping its value. After the retrial step set defendant and manual, the next one is back to na
  // and auto; the empty step returns to first_instance and moves the profile from
  // labor_arbitration to civil.
  struct Step { util::Json args; std::string want; };
  const Step steps[] = {
      {{{"trialStage", "second_instance"}}, "general|auto|second_instance|auto|na||civil|NULL|auto|1"},
      {{{"trialStage", "retrial"}, {"trialStageSource", "manual"}, {"clientPartyRole", "retrial_applicant_def"}},
       "general|auto|retrial|manual|defendant|retrial_applicant_def|civil|NULL|auto|1"},
      {{{"trialStage", "labor_arbitration"}}, "general|auto|labor_arbitration|auto|na||labor_arbitration|NULL|auto|1"},
      {util::Json::object(), "general|auto|first_instance|auto|na||civil|NULL|auto|1"},
  };
  for (const auto& s : steps) {
    // Copied because the steps are const and the case id is known only at run time.
    util::Json args = s.args;
    args["caseId"] = id;
    auto r = cmd.call("update_case_trial_stage", args);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(stored(v, id), s.want) << s.args.dump();
  }
  EXPECT_EQ(text_of(cmd.call("update_case_trial_stage", {{"caseId", "x"}})), "案件不存在: x");
}

TEST(DeleteCase, TakesEveryRowOfTheCaseAndAnswersNullOnce) {
  CaseVault v;
  Commands cmd(v.root(), v.db());
  v.add_case("c1");
  v.add_case("c2");
  v.exec("INSERT INTO documents (id, case_id) VALUES ('d1', 'c1'), ('d2', 'c2');"
         "INSERT INTO entities_persons (id, case_id, name) VALUES ('p1', 'c1', 'A')");
  EXPECT_EQ(text_of(cmd.call("delete_case", {{"caseId", "c1"}})), "null");
  EXPECT_EQ(text_of(cmd.call("delete_case", {{"caseId", "c1"}})), "案件不存在: c1");
  // The document left is d2 of the other case, so the deletion is limited to c1.
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM documents"), 1);
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM entities_persons"), 0);
}

TEST(ListCases, CommandAnswersTheListInOrder) {
  CaseVault v;
  Commands cmd(v.root(), v.db());
  // Both cases have the same creation time and b is inserted first, so the expected a at the front
  // cannot come from insertion order.
  v.add_case("b", "B", "2024-01-01 00:00:00");
  v.add_case("a", "A", "2024-01-01 00:00:00");
  auto list = cmd.call("list_cases");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["id"], "a");
  // Fixes the number of fields in a list entry; adding or removing one means changing this count.
  EXPECT_EQ((*list)[0].size(), 31u);
}

}  // namespace
