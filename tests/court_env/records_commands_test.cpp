// The archive and record commands through the real dispatcher on a real vault.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cases/cases_fixture.h"
#include "db/case_summary.h"

namespace {

namespace fs = std::filesystem;
using casetest::CaseVault;
using casetest::Commands;

// Checks how the archive commands pick a folder for a case and then write or delete session files
// there. SetUp binds case_a1 to a project folder that has a hearing and a meeting subfolder, and
// the session mode chooses between them. Preview only names the target, save writes the record
// into it, and delete accepts only draft names in it. Results are read both from the command's
// answer and from the disk, since an answer alone would not prove that a file was written, kept or
// removed.
class RecordCommands : public CaseVault, public ::testing::Test {
 protected:
  Commands cmd{root(), db()};
  // Lies in the temporary folder but is not the vault root, so a bound target can be told from the
  // vault fallback.
  fs::path project = tmp() / "项目";

  // The subfolders must exist before a command runs, and source_dir is what ties the case to them.
  void SetUp() override {
    fs::create_directories(project / "09_庭审");
    fs::create_directories(project / "01_会谈记录");
    add_case("case_a1", "甲案");
    exec("UPDATE cases SET source_dir = '" + project.string() + "' WHERE id = 'case_a1'");
  }
};

// A null mode means a hearing. The comparison is on dumped text from an ordered object, so the
// order of the keys is checked along with the values.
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

// The slashes, dots and space are dropped from the id, so "case/../zz 9" becomes the single folder
// name casezz9 and cannot climb out of court_records.
TEST_F(RecordCommands, PreviewOfAnUnknownCaseIsTheFallbackAndCreatesNothing) {
  auto r = cmd.call("preview_court_archive_target", {{"caseId", "case/../zz 9"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["target_kind"], "vault_fallback");
  EXPECT_EQ((*r)["target_dir"], (root() / "out/vault/court_records/casezz9").string());
  // Checks the parent folder, which shows that a preview leaves no directory behind at any level
  // below it.
  EXPECT_FALSE(fs::exists(root() / "out/vault/court_records"));
}

TEST_F(RecordCommands, PreviewRefusesAMissingCaseAndPassesTheCaseListFailure) {
  auto missing = cmd.call("preview_court_archive_target", {{"sessionMode", "meeting"}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("caseId"), std::string::npos) << missing.error();

  // The parent of x.db is a regular file, so the database cannot be opened. The expected message
  // is taken from db::list_cases on the same path, which shows that the command hands the error on
  // unchanged.
  const fs::path bad_db = tmp().write("a_file", "not a folder") / "x.db";
  const auto expected = db::list_cases(bad_db);
  ASSERT_FALSE(expected);
  Commands broken(root(), bad_db);
  auto r = broken.call("preview_court_archive_target", {{"caseId", "case_a1"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), expected.error());
}

TEST_F(RecordCommands, SaveWritesIntoTheCasesTargetAndResavesInPlace) {
  // The count is in UTF-8 bytes: "# 会谈\n" is 2 for "# ", 6 for the two characters and 1 for the
  // newline, 9 in all.
  const util::Json args = {{"caseId", "case_a1"},
                           {"fileStem", "会谈记录_20250314_0930_甲案"},
                           {"markdownContent", "# 会谈\n"},
                           {"existingPath", nullptr},
                           {"sessionMode", "meeting"}};
  auto first = cmd.call("save_court_session_transcript", args);
  ASSERT_TRUE(first) << first.error();
  const fs::path saved = project / "01_会谈记录/会谈记录_20250314_0930_甲案.md";
  EXPECT_EQ(util::dump_compact(*first),
            util::dump_compact(util::OrderedJson{{"saved_path", saved.string()},
                                                 {"target_dir", (project / "01_会谈记录").string()},
                                                 {"target_kind", "meeting_dir"},
                                                 {"bytes_written", 9}}));
  // Passing the earlier path back is what makes this a resave; with a null path the stem would
  // count as a new session and get a new name.
  util::Json again = args;
  again["existingPath"] = saved.string();
  again["markdownContent"] = "# 会谈\n甲：好\n";
  auto second = cmd.call("save_court_session_transcript", again);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["saved_path"], saved.string());
  EXPECT_EQ(testsupport::read_file(saved), "# 会谈\n甲：好\n");

  // A missing text is an error that names the argument, unlike an empty text, which is a valid
  // record.
  util::Json no_text = args;
  no_text.erase("markdownContent");
  auto refused = cmd.call("save_court_session_transcript", no_text);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("markdownContent"), std::string::npos) << refused.error();
}

TEST_F(RecordCommands, DeleteRemovesTheDraftsOfTheSession) {
  const fs::path hearing = project / "09_庭审";
  const fs::path record = hearing / "庭审记录_20250314_0930_甲案.md";
  const fs::path recording = hearing / "会谈录音_20250314_0930_甲案.wav";
  std::ofstream(record) << "r";
  std::ofstream(recording) << "w";

  // A blank savedPath means that there is no record to delete, so the recording goes alone and the
  // record beside it stays. The answer is true because a file was removed.
  auto only_recording = cmd.call("delete_court_session_transcript",
                                 {{"caseId", "case_a1"}, {"savedPath", " "}, {"recordingWavPath", recording.string()}});
  ASSERT_TRUE(only_recording) << only_recording.error();
  EXPECT_EQ(*only_recording, true);
  EXPECT_FALSE(fs::exists(recording));
  EXPECT_TRUE(fs::exists(record));

  // With neither path given the command succeeds and answers false: nothing to delete is not an
  // error.
  auto nothing = cmd.call("delete_court_session_transcript",
                          {{"caseId", "case_a1"}, {"savedPath", ""}, {"recordingWavPath", nullptr}, {"sessionMode", "meeting"}});
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_EQ(*nothing, false);

  // A refused saved path ends the command before the recording is touched.
  std::ofstream(recording) << "w";
  // notes.md is in the right folder but lacks a draft's name, which is enough for a refusal.
  auto refused = cmd.call("delete_court_session_transcript", {{"caseId", "case_a1"},
                                                              {"savedPath", (hearing / "notes.md").string()},
                                                              {"recordingWavPath", recording.string()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "安全拦截：仅允许清理当前开庭或会谈会话自动生成的记录草稿 (.md / .mp3 / .wav)");
  EXPECT_TRUE(fs::exists(recording));

  // Leaving out recordingWavPath works like passing null.
  auto record_gone = cmd.call("delete_court_session_transcript", {{"caseId", "case_a1"}, {"savedPath", record.string()}});
  EXPECT_EQ(*record_gone, true);
  EXPECT_FALSE(fs::exists(record));
}

}  // namespace
