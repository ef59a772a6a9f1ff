/*
 * Tests the functions below the commands: one writes a Markdown record into a given target folder,
 * the other deletes a session's drafts from it. A write gets a new numbered name unless the caller
 * passes an earlier path that fits the stem and lies directly in the folder; then that file is
 * replaced. A deletion has three outcomes: true when a file went, false when there was nothing to
 * remove, and an error for a path that is not a draft of that folder. The tests work on real
 * files, links and threads, because the rules concern what is left on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "court_env/records.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using court_env::CourtArchiveTarget;
using testsupport::read_file;
using testsupport::TempDir;

const std::string kStem = "会谈记录_20250314_0930_示例案";

class Records : public ::testing::Test {
 protected:
  TempDir tmp;
  // Not created here, so a first save also has to create the folder and its parent. The members
  // build on each other in this order: tmp, dir, target.
  fs::path dir = tmp / "x/01_会谈";
  CourtArchiveTarget target{dir.string(), "meeting_dir", "会谈目录（01_会谈）", true};

  // For saves that should succeed. A failure is recorded without ending the test, and the empty
  // result then lets the caller's own checks fail instead of reading a value that is not there.
  court_env::SaveCourtRecordResult save(const std::string& md, std::optional<std::string> existing = std::nullopt,
                                        const std::string& stem = kStem) {
    auto r = court_env::upsert_court_record_markdown(target, stem, md, existing);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(court_env::SaveCourtRecordResult{});
  }
  // The names in the folder.
  std::set<std::string> names() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
};

TEST_F(Records, NewSessionsGetNewNamesAndAResaveReplacesInPlace) {
  auto first = save("# 会谈\n甲：你好\n");
  EXPECT_EQ(first.saved_path, (dir / (kStem + ".md")).string());
  EXPECT_EQ(first.target_dir, dir.string());
  EXPECT_EQ(first.target_kind, "meeting_dir");
  // Counts bytes, not characters: the text has 10 characters but 22 bytes in UTF-8.
  EXPECT_EQ(first.bytes_written, std::string("# 会谈\n甲：你好\n").size());

  // The space and newline around the earlier path are trimmed before it is compared.
  auto again = save("# 会谈\n甲：你好\n乙：好\n", " " + first.saved_path + "\n");
  EXPECT_EQ(again.saved_path, first.saved_path);
  EXPECT_EQ(read_file(first.saved_path), "# 会谈\n甲：你好\n乙：好\n");

  // Without an earlier path the taken name is left alone, and numbering goes on at _2.
  auto second_session = save("b");
  EXPECT_EQ(second_session.saved_path, (dir / (kStem + "_2.md")).string());
  EXPECT_EQ(read_file(first.saved_path), "# 会谈\n甲：你好\n乙：好\n");
  EXPECT_EQ(names(), (std::set<std::string>{kStem + ".md", kStem + "_2.md"})) << "no temporary file is left";

  // Empty text is written too and truncates the earlier record to 0 bytes.
  auto empty = save("", second_session.saved_path);
  EXPECT_EQ(empty.bytes_written, 0u);
  EXPECT_EQ(fs::file_size(second_session.saved_path), 0u);
}

// An earlier path is reused only when it is a name of this stem directly in
// the target folder; anything else gets a new file and is left alone.
TEST_F(Records, OtherExistingPathsAreIgnoredAndLeftUntouched) {
  fs::create_directories(dir);
  fs::create_directories(tmp / "x/other");
  // Each path misses the rule in one way. The one with ".." leads back into the target folder but
  // is still refused, so the path counts as written, not as resolved. _1 is refused because
  // numbered names start at _2, and .MD because the extension is compared with case.
  const std::vector<std::string> refused = {
      (tmp / ("x/other/" + kStem + ".md")).string(),
      (dir / (kStem + ".txt")).string(),
      (dir / (kStem + ".MD")).string(),
      (dir / ("../01_会谈/" + kStem + "_3.md")).string(),
      (dir / "notes.md").string(),
      (dir / "会谈记录_其他案.md").string(),
      (dir / (kStem + "_1.md")).string(),
  };
  for (const auto& p : refused) std::ofstream(p) << "lawyer's own";
  for (const auto& p : refused) {
    auto r = save("autosave", p);
    EXPECT_NE(r.saved_path, p);
    EXPECT_TRUE(r.saved_path.starts_with((dir / kStem).string())) << r.saved_path;
    // Frees the name again, so the next round starts from the same folder contents.
    fs::remove(r.saved_path);
  }
  for (const auto& p : refused) EXPECT_EQ(read_file(p), "lawyer's own") << p;
}

TEST_F(Records, NeverWritesThroughALink) {
  fs::create_directories(dir);
  tmp.write("outside.md", "keep me");
  const fs::path link = dir / (kStem + ".md");
  fs::create_symlink(tmp / "outside.md", link);
  // A first save takes the next name.
  EXPECT_EQ(save("new").saved_path, (dir / (kStem + "_2.md")).string());
  // A resave at the link replaces the link itself.
  EXPECT_EQ(save("again", link.string()).saved_path, link.string());
  // The link gave way to a regular file, as a rename over it does; opening the link for writing
  // would have changed outside.md instead.
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_file(link), "again");
  EXPECT_EQ(read_file(tmp / "outside.md"), "keep me");
}

// Six threads save with the same stem and no earlier path. If a name were first looked up and then
// created in a separate step, two threads could settle on one name and one text would be lost; so
// both the names and the contents are checked.
TEST_F(Records, TwoFirstSavesAtOnceGetTwoNames) {
  std::vector<std::string> paths(6);
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the vector is read after the joins, so it needs
  // no lock. The index is captured by value because the loop changes it.
  for (std::size_t i = 0; i < paths.size(); ++i)
    threads.emplace_back([&, i] { paths[i] = save("session " + std::to_string(i)).saved_path; });
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(paths.begin(), paths.end());
  EXPECT_EQ(distinct.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(read_file(paths[i]), "session " + std::to_string(i));
}

TEST_F(Records, FailuresAreReported) {
  // The record's name is taken by a folder: neither the rename nor the direct write can replace it.
  fs::create_directories(dir / (kStem + ".md"));
  // Called directly, because save() would count the expected error as a test failure. The path
  // fits the stem, so the write aims at the folder of that name and does not move on to _2.
  auto r = court_env::upsert_court_record_markdown(target, kStem, "x", (dir / (kStem + ".md")).string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("写入庭审归档记录失败 (" + (dir / (kStem + ".md")).string() + "): ")) << r.error();
  EXPECT_EQ(names(), std::set<std::string>{kStem + ".md"}) << "the temporary file is removed";

  // A regular file stands where a parent folder is needed, so the directory cannot be created.
  // Only the start of the message is compared, as the rest is the system's wording.
  tmp.write("blocked", "a file");
  CourtArchiveTarget blocked{(tmp / "blocked/sub").string(), "vault_fallback", "", false};
  auto b = court_env::upsert_court_record_markdown(blocked, kStem, "x", std::nullopt);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().starts_with("创建归档目录失败 (" + (tmp / "blocked/sub").string() + "): ")) << b.error();
}

TEST(RecordJson, KeysInOrder) {
  court_env::SaveCourtRecordResult r{"/a/b.md", "/a", "project_dir", 12};
  EXPECT_EQ(util::dump_compact(court_env::to_json(r)),
            R"({"saved_path":"/a/b.md","target_dir":"/a","target_kind":"project_dir","bytes_written":12})");
}

// The same message for every refused path, whatever the reason.
const std::string kSafety = "安全拦截：仅允许清理当前开庭或会谈会话自动生成的记录草稿 (.md / .mp3 / .wav)";

struct DraftCase {
  std::string path;  // relative to the temporary folder; the folder D is "x/09_庭审"
  bool allowed;
};

class DraftDeletion : public ::testing::TestWithParam<DraftCase> {};

TEST_P(DraftDeletion, DeletesOnlyTheSessionsDrafts) {
  TempDir tmp;
  const fs::path d = tmp / "x/09_庭审";
  const fs::path p = tmp / GetParam().path;
  // Creates only the folder of the draft itself, so in the row under x/other the folder D does not
  // exist. For "sub/.." this makes sub, without which the file could not be opened.
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "draft";
  // The spaces around the path must be trimmed, or the allowed rows would fail.
  auto r = court_env::delete_session_draft_file(d.string(), "  " + p.string() + " ");
  if (GetParam().allowed) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r);
    EXPECT_FALSE(fs::exists(p));
    // Deleting the same draft again is a success with false, so a repeated request does no harm.
    auto again = court_env::delete_session_draft_file(d.string(), p.string());
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  } else {
    ASSERT_FALSE(r) << GetParam().path;
    EXPECT_EQ(r.error(), kSafety);
    EXPECT_TRUE(fs::exists(p)) << GetParam().path;
  }
}

// Prefix and extension are checked as a pair: 庭审记录 and 会谈记录 go with .md, 会谈录音 with .mp3 or .wav,
// so a recording's name ending in .md is refused. A "." in the path is accepted, a ".." is not.
// The name with the byte \xff is not valid UTF-8. Tests are named by row number because googletest
// does not accept such paths as names.
INSTANTIATE_TEST_SUITE_P(
    Rows, DraftDeletion,
    ::testing::Values(DraftCase{"x/09_庭审/庭审记录_20250314_0930_示例案.md", true},
                      DraftCase{"x/09_庭审/会谈记录_a.md", true}, DraftCase{"x/09_庭审/会谈录音_a.mp3", true},
                      DraftCase{"x/09_庭审/会谈录音_a.wav", true}, DraftCase{"x/09_庭审/./会谈录音_b.wav", true},
                      DraftCase{"x/09_庭审/notes.md", false}, DraftCase{"x/other/庭审记录_a.md", false},
                      DraftCase{"x/09_庭审/会谈录音_a.m4a", false}, DraftCase{"x/09_庭审/会谈录音_a.md", false},
                      DraftCase{"x/09_庭审/庭审记录_a.mp3", false}, DraftCase{"x/09_庭审/庭审记录_a.MD", false},
                      DraftCase{"x/09_庭审/sub/../庭审记录_a.md", false},
                      DraftCase{"x/09_庭审/庭审记录_\xff.md", false}, DraftCase{"x/09_庭审/x庭审记录_a.md", false}),
    [](const auto& info) { return "row" + std::to_string(info.index); });

// These inputs give false, not the refusal: a blank path, and draft names that are a folder, a
// missing file or a link. Only a regular file is removed, so the link's target stays as well.
TEST(DraftDeletionEdges, BlankPathsFoldersAndLinksAreNotDeleted) {
  TempDir tmp;
  const fs::path d = tmp / "庭审";
  fs::create_directories(d / "庭审记录_dir.md");
  tmp.write("outside.md", "keep");
  fs::create_symlink(tmp / "outside.md", d / "庭审记录_link.md");
  for (const std::string& p : {std::string(" \t"), (d / "庭审记录_dir.md").string(), (d / "庭审记录_gone.md").string(),
                              (d / "庭审记录_link.md").string()}) {
    auto r = court_env::delete_session_draft_file(d.string(), p);
    ASSERT_TRUE(r) << p << ": " << r.error();
    EXPECT_FALSE(*r) << p;
  }
  EXPECT_TRUE(fs::is_directory(d / "庭审记录_dir.md"));
  EXPECT_EQ(read_file(tmp / "outside.md"), "keep");
}

}  // namespace
