/*
 * Checks the folder helpers behind a case: whether a path is a reachable folder, the deepest
 * folder shared by several paths, the folders stored for a case, and the choice of a project
 * folder from selected files. The first two need no vault. The last writes to the case row, and
 * the test reads the row back through get_case_all_dirs to compare it with the answer.
 */
#include <gtest/gtest.h>

#include "cases/cases_fixture.h"
#include "db/case_folders.h"

namespace {

namespace fs = std::filesystem;
using casetest::CaseVault;
using testsupport::ScopedEnv;
using testsupport::TempDir;

TEST(CaseDirs, OnlineTestNeverLooksBelowAnAbsentVolume) {
  TempDir tmp;
  tmp.write("file.txt", "x");
  fs::create_directories(tmp / "folder");
  // A blank path, a plain file and a missing folder all count as offline, so true means an
  // existing directory, with or without a trailing slash.
  struct Case { std::string path; bool online; };
  const Case cases[] = {
      {"/Volumes/TessorinNoSuchNAS/Case", false},
      {"/Volumes/", false},
      {"/Volumes", false},
      {"", false},
      {"   ", false},
      {(tmp / "folder").string(), true},
      {(tmp / "folder").string() + "/", true},
      {(tmp / "file.txt").string(), false},
      {(tmp / "missing").string(), false},
      {"/mnt/tessorin-no-such-volume/case", false},
  };
  for (const auto& c : cases) EXPECT_EQ(db::is_dir_safely_online(c.path), c.online) << c.path;
}

TEST(CaseDirs, CommonAncestorByComponents) {
  using P = std::vector<fs::path>;
  // /a/bc and /a/b share the text /a/b but only the component /a. Relative paths with nothing in
  // common give no value rather than an empty path, while absolute ones always share at least the
  // root.
  struct Case { P paths; std::optional<fs::path> want; };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"/a/b/c"}, fs::path("/a/b/c")},
      {{"/a/b/c/"}, fs::path("/a/b/c")},
      {{"/a/b/c", "/a/b/d", "/a/b/c/e"}, fs::path("/a/b")},
      {{"/a/bc", "/a/b"}, fs::path("/a")},
      {{"/x/y", "/z/w"}, fs::path("/")},
      {{"rel/a", "other/b"}, std::nullopt},
      {{"rel/a", "rel/b"}, fs::path("rel")},
  };
  for (const auto& c : cases) EXPECT_EQ(db::common_ancestor_dir(c.paths), c.want) << c.paths.size();
}

TEST(CaseDirs, AllDirsAsStoredAndMissingCase) {
  CaseVault v;
  v.add_case("c1");
  // The spaces around /src must survive the read, and filing_dir stays NULL to show up as no
  // value.
  v.exec("UPDATE cases SET source_dir = ' /src ', local_mirror_dir = '/m' WHERE id = 'c1'");
  auto dirs = db::get_case_all_dirs(v.db(), "c1");
  ASSERT_TRUE(dirs) << dirs.error();
  EXPECT_EQ(dirs->source_dir, " /src ");
  EXPECT_EQ(dirs->filing_dir, std::nullopt);
  EXPECT_EQ(dirs->local_mirror_dir, "/m");
  auto missing = db::get_case_all_dirs(v.db(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("查询案件目录失败: ")) << missing.error();
}

TEST(CaseDirs, AutoBindingFromASelection) {
  TempDir tmp;
  ScopedEnv home("HOME", (tmp / "home").string());
  fs::create_directories(tmp / "home");
  const fs::path cases = tmp / "work/cases";
  tmp.write("work/cases/A/one.pdf", "1");
  tmp.write("work/cases/A/two.pdf", "2");
  tmp.write("work/cases/B/three.pdf", "3");
  tmp.write("home/loose.pdf", "4");
  fs::create_directories(cases / "C/filing");
  // The answers are canonical paths, so the expected ones must be too, in case the temporary
  // folder is reached through a symlink.
  const std::string canon = fs::canonical(cases).string();

  struct Case {
    std::vector<std::string> selected;
    std::optional<std::string> filing;
    std::optional<std::string> want;
  };
  // Files alone give their common folder: A/one.pdf and B/three.pdf give cases. Once folders are
  // selected too, the first one wins, so C is taken although A/one.pdf precedes it and B follows.
  const Case table[] = {
      {{(cases / "A/one.pdf").string(), (cases / "A/two.pdf").string()}, std::nullopt, canon + "/A"},
      {{(cases / "A/one.pdf").string(), (cases / "B/three.pdf").string()}, std::nullopt, canon},
      {{(cases / "A/one.pdf").string(), (cases / "C").string(), (cases / "B").string()}, std::nullopt, canon + "/C"},
      {{"  ", (cases / "missing.pdf").string()}, std::nullopt, std::nullopt},
      {{(tmp / "home/loose.pdf").string()}, std::nullopt, std::nullopt},  // the home folder is too broad
      {{(cases / "C/filing").string()}, (cases / "C").string(), std::nullopt},  // inside the filing folder
  };
  for (const auto& c : table) {
    // A new vault for each row, because a case that is already bound keeps its folder, as the end
    // of this test shows.
    CaseVault v;
    v.add_case("c1");
    if (c.filing) v.exec("UPDATE cases SET filing_dir = '" + *c.filing + "' WHERE id = 'c1'");
    auto got = db::auto_bind_case_source_dir_from_selection(v.db(), v.root(), "c1", c.selected);
    EXPECT_EQ(got, c.want) << (c.selected.empty() ? "" : c.selected[0]);
    auto stored = db::get_case_all_dirs(v.db(), "c1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->source_dir, c.want);
  }

  CaseVault bound;
  bound.add_case("c1");
  bound.exec("UPDATE cases SET source_dir = '/kept' WHERE id = 'c1'");
  EXPECT_EQ(db::auto_bind_case_source_dir_from_selection(bound.db(), bound.root(), "c1", {(cases / "B").string()}),
            "/kept");
  // An unknown case gives no value here, whereas get_case_all_dirs reports it as an error.
  EXPECT_EQ(db::auto_bind_case_source_dir_from_selection(bound.db(), bound.root(), "nope", {(cases / "B").string()}),
            std::nullopt);
}

}  // namespace
