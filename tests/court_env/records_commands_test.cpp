// The archive and record commands through the real dispatcher on a real vault.
#include <gtest/gtest.h>

#include <filesystem>

#include "cases/cases_fixture.h"
#include "db/case_summary.h"

namespace {

namespace fs = std::filesystem;
using casetest::CaseVault;
using casetest::Commands;

class RecordCommands : public CaseVault, public ::testing::Test {
 protected:
  Commands cmd{root(), db()};
  fs::path project = tmp() / "项目";

  void SetUp() override {
    fs::create_directories(project / "09_庭审");
    fs::create_directories(project / "01_会谈记录");
    add_case("case_a1", "甲案");
    exec("UPDATE cases SET source_dir = '" + project.string() + "' WHERE id = 'case_a1'");
  }
};

TEST_F(RecordCommands, PreviewNamesTheTargetOfTheCaseAndMode) {
  auto hearing = cmd.call("preview_court_archive_target", {{"caseId", "case_a1"}, {"sessionMode", nullptr}});
  ASSERT_TRUE(hearing) << hearing.error();
  EXPECT_EQ(util::dump_compact(*hearing), util::dump_compact(util::OrderedJson{
                                              {"target_dir", (project / "09_庭审").string()},
                                              {"target_kind", "hearing_dir"},
                                              {"display_label", "庭审目录（09_庭审）"},
                                              {"has_bound_project_dir", true}}));
  auto meeting = cmd.call("preview_court_archive_target", {{"caseId", "case_a1"}, {"sessionMode", "meeting"}});
  ASSERT_TRUE(meeting) << meeting.error();
  EXPECT_EQ((*meeting)["target_dir"], (project / "01_会谈记录").string());
}

TEST_F(RecordCommands, PreviewOfAnUnknownCaseIsTheFallbackAndCreatesNothing) {
  auto r = cmd.call("preview_court_archive_target", {{"caseId", "case/../zz 9"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["target_kind"], "vault_fallback");
  EXPECT_EQ((*r)["target_dir"], (root() / "out/vault/court_records/casezz9").string());
  EXPECT_FALSE(fs::exists(root() / "out/vault/court_records"));
}

TEST_F(RecordCommands, PreviewRefusesAMissingCaseAndPassesTheCaseListFailure) {
  auto missing = cmd.call("preview_court_archive_target", {{"sessionMode", "meeting"}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("caseId"), std::string::npos) << missing.error();

  const fs::path bad_db = tmp().write("a_file", "not a folder") / "x.db";
  const auto expected = db::list_cases(bad_db);
  ASSERT_FALSE(expected);
  Commands broken(root(), bad_db);
  auto r = broken.call("preview_court_archive_target", {{"caseId", "case_a1"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), expected.error());
}

}  // namespace
