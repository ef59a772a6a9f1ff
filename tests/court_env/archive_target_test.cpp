/*
 * Checks which folder the archive of a hearing or a meeting goes to: a subfolder picked by its
 * name, the case folder itself, or a fallback below the given root. The table rows build a real
 * folder tree in a temporary directory, pass its path to the resolver and compare the kind, path
 * and label that come back. The later tests cover links, the order in which several case folders
 * are tried, unusable folders and the JSON form. The resolver looks at the disk, so the tree has
 * to exist before it is called.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "court_env/archive_target.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using court_env::CourtArchiveTarget;
using testsupport::TempDir;

// A case folder holding the given subfolders and plain files.
struct Folder {
  std::vector<std::string> dirs;
  std::vector<std::string> files = {};
};

// The folder itself is created first, so a row without subfolders still has a bound project and
// the plain files have a place to be written.
void make(const fs::path& at, const Folder& f) {
  fs::create_directories(at);
  for (const auto& d : f.dirs) fs::create_directories(at / d);
  for (const auto& name : f.files) std::ofstream(at / name) << "x";
}

struct TargetCase {
  const char* what;
  Folder project;
  std::optional<std::string> mode;
  const char* kind;
  std::string chosen;  // the subfolder chosen; "" for the project folder itself
};

class ArchiveTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(ArchiveTarget, ChoosesTheSubfolderByTheRules) {
  const auto& c = GetParam();
  TempDir tmp;
  const fs::path project = tmp / "项目A";
  make(project, c.project);
  // Only the first of the three case folders is bound, so a row tests the choice by name and not
  // the order among folders.
  db::CaseDirs dirs{project.string(), std::nullopt, std::nullopt};
  auto t = court_env::resolve_session_archive_target(c.mode, "case_1", dirs, tmp / "root");
  EXPECT_EQ(t.target_kind, c.kind) << c.what;
  const std::string& chosen = c.chosen;
  if (chosen.empty()) {
    EXPECT_EQ(t.target_dir, project.string()) << c.what;
    EXPECT_EQ(t.display_label, "项目根目录（项目A）") << c.what;
  } else {
    EXPECT_EQ(t.target_dir, (project / chosen).string()) << c.what;
    // The label's prefix depends on the kind, which is a C string and is turned into std::string
    // so that the text is compared and not the pointer.
    const std::string head = std::string(c.kind) == "hearing_dir" ? "庭审目录（" : "会谈目录（";
    EXPECT_EQ(t.display_label, head + chosen + "）") << c.what;
  }
  EXPECT_TRUE(t.has_bound_project_dir);
}

// Two Chinese characters and 23 letters give 25 characters in 29 bytes, one character more than
// the longest name a keyword alone may select. With the prefix "09_" the same name is accepted, so
// this limit does not hold for numbered names.
const std::string k25 = "庭审" + std::string(23, 'a');
// At 24 characters but 28 bytes this name is still accepted, which shows that characters are
// counted and not bytes.
const std::string k24 = "庭审" + std::string(22, 'a');

INSTANTIATE_TEST_SUITE_P(
    Rules, ArchiveTarget,
    ::testing::Values(
        TargetCase{"the 09 preference", {{"01_起诉材料", "09_庭审", "庭审笔录"}}, std::nullopt, "hearing_dir", "09_庭审"},
        TargetCase{"no meeting folder among them", {{"01_起诉材料", "09_庭审", "庭审笔录"}}, "meeting", "project_dir", ""},
        TargetCase{"ASCII sorts before CJK", {{"庭审材料", "Hearing"}}, std::nullopt, "hearing_dir", "Hearing"},
        TargetCase{"numbered, lower name holds hearing", {{"09-Hearing notes"}}, std::nullopt, "hearing_dir",
                   "09-Hearing notes"},
        TargetCase{"numbered without a hearing word", {{"09_证据"}}, std::nullopt, "project_dir", ""},
        TargetCase{"numbered with a space", {{"09 期日"}}, std::nullopt, "hearing_dir", "09 期日"},
        TargetCase{"keyword name of 25 characters", {{k25}}, std::nullopt, "project_dir", ""},
        TargetCase{"keyword name of 24 characters", {{k24}}, std::nullopt, "hearing_dir", k24},
        TargetCase{"numbered name of 25 characters", {{"09_" + k25}}, std::nullopt, "hearing_dir",
                   "09_" + k25},
        TargetCase{"exact name in another case", {{"TRIAL NOTES"}}, std::nullopt, "hearing_dir", "TRIAL NOTES"},
        TargetCase{"hidden folder and plain file", {{".庭审"}, {"庭审"}}, std::nullopt, "project_dir", ""},
        TargetCase{"padded Meeting takes the meeting rules", {{"会谈", "庭审"}}, " Meeting ", "meeting_dir", "会谈"},
        TargetCase{"meetings takes the hearing rules", {{"会谈", "庭审"}}, "meetings", "hearing_dir", "庭审"},
        TargetCase{"meeting preference by name", {{"01_client", "会谈记录"}}, "meeting", "meeting_dir", "会谈记录"},
        TargetCase{"meeting without a preferred name", {{"01_client", "consultation"}}, "meeting", "meeting_dir",
                   "01_client"},
        TargetCase{"numbered meeting folder", {{"01-委托材料"}}, "MEETING", "meeting_dir", "01-委托材料"}),
    [](const auto& info) { return "row" + std::to_string(info.index); });

// The link's name and its target would both qualify as a hearing folder, so falling back to the
// project folder can only come from the link being passed over.
TEST(ArchiveTargetFolders, LinkToAFolderIsNotASubfolder) {
  TempDir tmp;
  fs::create_directories(tmp / "elsewhere/庭审");
  fs::create_directories(tmp / "p");
  fs::create_directory_symlink(tmp / "elsewhere/庭审", tmp / "p/庭审");
  auto t = court_env::resolve_session_archive_target(std::nullopt, "c", {(tmp / "p").string(), {}, {}}, tmp / "root");
  EXPECT_EQ(t.target_kind, "project_dir");
}

TEST(ArchiveTargetFolders, CaseFoldersAreScannedMirrorFilingSourceButProjectIsMirrorSourceFiling) {
  TempDir tmp;
  for (auto d : {"mirror", "filing", "source"}) fs::create_directories(tmp / d);
  fs::create_directories(tmp / "source/庭审");
  fs::create_directories(tmp / "filing/开庭记录");
  // The values stand in the order source, filing, mirror. Source and filing both hold a hearing
  // folder, so the answer tells which one is scanned first.
  db::CaseDirs all{(tmp / "source").string(), (tmp / "filing").string(), (tmp / "mirror").string()};
  auto hearing = court_env::resolve_session_archive_target(std::nullopt, "c", all, tmp / "root");
  EXPECT_EQ(hearing.target_dir, (tmp / "filing/开庭记录").string());

  // None of the subfolders suits a meeting, so the scan finds nothing and a case folder itself is
  // taken, by the other order, in which the mirror comes first.
  auto meeting = court_env::resolve_meeting_archive_target("c", all, tmp / "root");
  EXPECT_EQ(meeting.target_kind, "project_dir");
  EXPECT_EQ(meeting.target_dir, (tmp / "mirror").string());
  EXPECT_EQ(meeting.display_label, "项目根目录（mirror）");

  // Without a mirror the source folder comes before the filing folder; a
  // value with white space around it is trimmed.
  db::CaseDirs two{"  " + (tmp / "source").string() + " ", (tmp / "filing").string(), (tmp / "gone").string()};
  // The third path was never created, so it is passed over although it has a value.
  auto m2 = court_env::resolve_meeting_archive_target("c", two, tmp / "root");
  EXPECT_EQ(m2.target_dir, (tmp / "source").string());
}

TEST(ArchiveTargetFolders, WithoutCaseFoldersTheVaultFallbackOfTheKind) {
  TempDir tmp;
  tmp.write("a_file", "x");
  // Three ways for a case folder to be unusable: a path that does not exist, a blank value and a
  // path that leads to a plain file.
  db::CaseDirs none{(tmp / "missing").string(), "   ", (tmp / "a_file").string()};
  const fs::path root = tmp / "root";
  auto hearing = court_env::resolve_session_archive_target("court", "case_3f2a9c01b2de", none, root);
  EXPECT_EQ(hearing.target_kind, "vault_fallback");
  EXPECT_EQ(hearing.target_dir, (root / "out/vault/court_records/case_3f2a9c01b2de").string());
  EXPECT_EQ(hearing.display_label, "本地卷宗暂存目录（未绑定项目文件夹）");
  EXPECT_FALSE(hearing.has_bound_project_dir);

  // The case id becomes a folder name, so separators and dots may not reach the path. This id
  // keeps nothing and becomes "default", while the next one, "../x-1_y/../", keeps "x-1_y".
  auto meeting = court_env::resolve_session_archive_target("meeting", "案件../甲", {}, root);
  EXPECT_EQ(meeting.target_dir, (root / "out/vault/meeting_records/default").string());
  auto mixed = court_env::resolve_meeting_archive_target("../x-1_y/../", {}, root);
  EXPECT_EQ(mixed.target_dir, (root / "out/vault/meeting_records/x-1_y").string());
  EXPECT_FALSE(fs::exists(root)) << "resolving creates nothing";
}

// The compact text is compared as a whole because a lookup by key would not notice a changed key
// order.
TEST(ArchiveTargetJson, KeysInOrder) {
  CourtArchiveTarget t{"/x/庭审", "hearing_dir", "庭审目录（庭审）", true};
  EXPECT_EQ(util::dump_compact(court_env::to_json(t)),
            R"({"target_dir":"/x/庭审","target_kind":"hearing_dir","display_label":"庭审目录（庭审）","has_bound_project_dir":true})");
}

}  // namespace
