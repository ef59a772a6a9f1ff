/*
 * Checks how archive files get their names: a stem is cleaned, a free name is searched for in the
 * target folder, and an existing name is tested for belonging to a stem. One function only
 * proposes a path and leaves the file to its caller, while the claiming one creates the file and
 * so holds the name against other threads. The tests work on real files in a temporary directory,
 * because links, overlong names and simultaneous claims depend on the file system.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "court_env/file_names.h"
#include "support/temp_dir.h"
#include "util/text.h"

namespace {

namespace fs = std::filesystem;
using court_env::CourtArchiveTarget;
using testsupport::TempDir;

struct StemCase {
  std::string given;
  std::string expected;
};

class SanitizeStem : public ::testing::TestWithParam<StemCase> {};

TEST_P(SanitizeStem, CleansTheStem) {
  EXPECT_EQ(court_env::sanitize_filename_stem(GetParam().given), GetParam().expected);
}

// Forbidden characters turn into underscores one for one, and spaces, dots and underscores are
// then trimmed from the ends: "  a/b:c?.md  " gives "a_b_c_.md". A stem with nothing left, such as
// "__..__", gets the default name. The literal with \x7f is split because a hex escape would
// otherwise take the following "b" as another digit.
INSTANTIATE_TEST_SUITE_P(
    Rows, SanitizeStem,
    ::testing::Values(StemCase{"  a/b:c?.md  ", "a_b_c_.md"}, StemCase{"__..__", "庭审速记与复盘"},
                      StemCase{"", "庭审速记与复盘"}, StemCase{" \t\n", "庭审速记与复盘"},
                      StemCase{"x\"*<>|\\y", "x______y"}, StemCase{"a\x01", "a"}, StemCase{"\x7f" "b\xc2\x85" "c", "b_c"},
                      StemCase{" ._会谈记录_20250314_0930_示例案._ ", "会谈记录_20250314_0930_示例案"},
                      StemCase{std::string(100, 'a'), std::string(72, 'a')},
                      // Counted in characters, not bytes.
                      StemCase{[] {
                                 // Each of these characters takes three bytes in UTF-8, so 240
                                 // bytes go in and 216 come out. A cut at 72 bytes would leave
                                 // only 24 characters.
                                 std::string s;
                                 for (int i = 0; i < 80; ++i) s += "审";
                                 return s;
                               }(),
                               [] {
                                 std::string s;
                                 for (int i = 0; i < 72; ++i) s += "审";
                                 return s;
                               }()}),
    [](const auto& info) { return "row" + std::to_string(info.index); });

class UniquePath : public ::testing::Test {
 protected:
  TempDir tmp;
  // The folder is three levels deep and does not exist yet, so a test that puts files into it must
  // create it first. The members depend on each other in the order of their declaration.
  CourtArchiveTarget target{(tmp / "a/b/庭审").string(), "hearing_dir", "", true};
  fs::path dir{target.target_dir};

  void touch(const std::string& name) { std::ofstream(dir / name) << "x"; }
};

TEST_F(UniquePath, CreatesTheFolderAndTakesTheFirstFreeNumber) {
  auto first = court_env::make_unique_target_file_path(target, "会谈录音_x", "mp3");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, dir / "会谈录音_x.mp3");
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_FALSE(fs::exists(*first)) << "the file is the caller's to write";

  // With the plain name and number 2 taken, the next is 3, as numbering starts at 2. The padded
  // stem and the extension's leading dots are cleaned before the search, so they lead to the same
  // names.
  touch("会谈录音_x.mp3");
  touch("会谈录音_x_2.mp3");
  auto third = court_env::make_unique_target_file_path(target, " 会谈录音_x ", ".mp3");
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(*third, dir / "会谈录音_x_3.mp3");
  auto other_ext = court_env::make_unique_target_file_path(target, "会谈录音_x", "..wav");
  EXPECT_EQ(other_ext.value(), dir / "会谈录音_x.wav");
}

TEST_F(UniquePath, DanglingLinkCountsAsTaken) {
  fs::create_directories(dir);
  // fs::exists follows links and would report this name as free, although the directory entry is
  // there.
  fs::create_symlink(tmp / "nowhere", dir / "s.md");
  auto p = court_env::make_unique_target_file_path(target, "s", "md");
  EXPECT_EQ(p.value(), dir / "s_2.md");
}

TEST_F(UniquePath, PastTheNumbersTheStemGetsEightHexDigits) {
  fs::create_directories(dir);
  touch("r.md");
  // Together with "r.md" this takes all 999 names that the numbering can give, so only the random
  // form is left.
  for (int n = 2; n <= 999; ++n) touch("r_" + std::to_string(n) + ".md");
  auto p = court_env::make_unique_target_file_path(target, "r", "md");
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(std::regex_match(p->filename().string(), std::regex("r_[0-9a-f]{8}\\.md"))) << *p;
  EXPECT_FALSE(fs::exists(*p));

  // Unlike the call above, claiming leaves an empty regular file behind, which is what reserves
  // the name.
  auto claimed = court_env::claim_unique_file(dir, "r", "md");
  ASSERT_TRUE(claimed);
  EXPECT_TRUE(std::regex_match(claimed->filename().string(), std::regex("r_[0-9a-f]{8}\\.md")));
  EXPECT_TRUE(fs::is_regular_file(*claimed));
}

TEST_F(UniquePath, FolderThatCannotBeCreatedIsReported) {
  // A plain file now stands where the first parent of the target folder would have to be created.
  tmp.write("a", "a file where the folder should be");
  auto p = court_env::make_unique_target_file_path(target, "s", "md");
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().starts_with("创建归档目录失败 (" + dir.string() + "): ")) << p.error();
}

// A name whose information cannot be read is not free: it is refused.
TEST_F(UniquePath, CandidateThatCannotBeLookedAtIsNotFree) {
  // An extension of 300 characters exceeds the 255 bytes that Linux file systems commonly allow
  // for a name, so the lookup fails with an error instead of answering "not found".
  auto p = court_env::make_unique_target_file_path(target, "s", std::string(300, 'x'));
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().starts_with("归档文件名不可用 (")) << p.error();
}

// Looking for a free name and creating it later would let two threads settle on the same one. Four
// threads claim the same stem in each round, and twenty rounds make an overlap likely.
TEST_F(UniquePath, TwoClaimsAtOnceGetTwoNames) {
  fs::create_directories(dir);
  for (int round = 0; round < 20; ++round) {
    std::vector<fs::path> got(4);
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so the results need no lock; they are read after
    // all threads are joined.
    for (std::size_t i = 0; i < got.size(); ++i)
      threads.emplace_back([&, i] { got[i] = court_env::claim_unique_file(dir, "r" + std::to_string(round), "md").value(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<fs::path>(got.begin(), got.end()).size(), got.size()) << "round " << round;
  }
}

// The link's target does not exist, so opening the name for writing in the ordinary way would
// create a file outside the folder.
TEST_F(UniquePath, ClaimNeverCreatesThroughALink) {
  fs::create_directories(dir);
  fs::create_symlink(tmp / "outside.md", dir / "s.md");
  auto p = court_env::claim_unique_file(dir, "s", "md");
  EXPECT_EQ(p.value(), dir / "s_2.md");
  EXPECT_FALSE(fs::exists(tmp / "outside.md"));
}

struct NameCase {
  const char* file;
  bool ours;
};

class NamesOfStem : public ::testing::TestWithParam<NameCase> {};

// A name belongs to the stem if it is the plain one, carries a number from 2 to 999 without
// leading zeros, or ends in exactly eight lowercase hex digits. Thus "_1", "_02" and "_1000" are
// refused, as is an extension in other letter case.
TEST_P(NamesOfStem, TellsTheStemsOwnNames) {
  EXPECT_EQ(court_env::is_unique_name_of(GetParam().file, "会谈记录_a", "md"), GetParam().ours) << GetParam().file;
}

INSTANTIATE_TEST_SUITE_P(Rows, NamesOfStem,
                         ::testing::Values(NameCase{"会谈记录_a.md", true}, NameCase{"会谈记录_a_2.md", true},
                                           NameCase{"会谈记录_a_999.md", true}, NameCase{"会谈记录_a_0c1d2e3f.md", true},
                                           NameCase{"会谈记录_a_1.md", false}, NameCase{"会谈记录_a_02.md", false},
                                           NameCase{"会谈记录_a_1000.md", false},
                                           NameCase{"会谈记录_a_0C1D2E3F.md", false},
                                           NameCase{"会谈记录_a_0c1d2e3.md", false}, NameCase{"会谈记录_a_.md", false},
                                           NameCase{"会谈记录_ab.md", false}, NameCase{"会谈记录_a.MD", false},
                                           NameCase{"notes.md", false}, NameCase{"会谈记录_a_2.md.md", false}),
                         [](const auto& info) { return "row" + std::to_string(info.index); });

}  // namespace
