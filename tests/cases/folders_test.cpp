#include <gtest/gtest.h>

#include "cases/cases_fixture.h"
#include "db/case_folders.h"

namespace {

namespace fs = std::filesystem;
using casetest::CaseVault;
using casetest::Commands;
using casetest::text_of;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// A home folder of its own, with localised XDG user folders.
struct FoldersTest : ::testing::Test {
  TempDir tmp;
  fs::path home = tmp / "home/alice";
  fs::path root = tmp / "data";
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", std::nullopt};
  void SetUp() override {
    fs::create_directories(home / "Desktop");
    fs::create_directories(root);
    tmp.write("home/alice/.config/user-dirs.dirs",
              "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n"
              "XDG_DOCUMENTS_DIR=\"" + (tmp / "elsewhere/docs").string() + "\"\n");
  }
};

TEST_F(FoldersTest, BroadFoldersAreRefused) {
  struct Case { fs::path path; bool refused; };
  const Case cases[] = {
      {"/", true}, {"/home", true}, {"/root", true}, {"/media", true}, {"/mnt", true}, {"/run/media", true},
      {"/srv", true}, {"/opt", true}, {"/usr", true}, {"/etc", true}, {"/tmp", true}, {"/var", true},
      {"/mnt/usb", true}, {"/media/alice", true}, {"/Volumes/Backup", true},
      {home, true}, {home / "Desktop", true}, {home / "Desktop/", true}, {home / "桌面", true}, {home / "下载", true},
      {tmp / "elsewhere/docs", true}, {home / "Templates", true},
      {home / "Desktop/CaseA", false}, {home / "桌面/案件A", false}, {home / "Library/Logs", false},
      {home / "Library/Containers/x/y", true}, {home / ".cache/x", true}, {home / ".local/share/app", true},
      {home / ".config", true}, {home / "snap/x", true},
      {root, true}, {root / "out/vault", true}, {tmp / "", true},  // the data root's parent contains it
      {tmp / "cases/WeChat Files/x", true}, {tmp / "cases/$Recycle.Bin", true}, {tmp / "cases/.Trash-1000/f", true},
      {tmp / "cases/.trash", false}, {tmp / "cases/A", false}, {"/srv/cases/A", false},
  };
  for (const auto& c : cases) EXPECT_EQ(db::is_overly_broad_dir(c.path, root), c.refused) << c.path;

  ScopedEnv no_home("HOME", std::nullopt);
  ScopedEnv no_profile("USERPROFILE", std::nullopt);
  EXPECT_FALSE(db::is_overly_broad_dir(home / "Desktop", root)) << "without a home only the other rules apply";
}

TEST_F(FoldersTest, BindingCreatesAMissingFolderAndRefusesFilesAndBroadFolders) {
  CaseVault v;
  v.add_case("c1");
  Commands cmd(root, v.db());
  const fs::path fresh = home / "Desktop/新案件/证据";
  auto a = cmd.call("set_case_source_dir", {{"caseId", "c1"}, {"sourceDir", "  " + fresh.string() + " "}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_EQ((*a)["source_dir"], fs::canonical(fresh).string());

  const fs::path file = tmp.write("home/alice/Desktop/notes.txt", "x");
  EXPECT_EQ(text_of(cmd.call("set_case_source_dir", {{"caseId", "c1"}, {"sourceDir", file.string()}})),
            "所选路径不是有效文件夹: " + file.string());
  EXPECT_EQ(text_of(cmd.call("set_case_source_dir", {{"caseId", "c1"}, {"sourceDir", (home / "下载").string()}})),
            db::kOverlyBroadDirMessage);
  EXPECT_FALSE(fs::exists(home / "下载")) << "nothing is created where no case folder may be";
  EXPECT_EQ(v.text("SELECT source_dir FROM cases"), fs::canonical(fresh).string()) << "a refusal keeps the binding";

  auto same = cmd.call("set_case_source_dir", {{"caseId", "c1"}});
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)["source_dir"], fs::canonical(fresh).string());
  auto unbound = cmd.call("set_case_source_dir", {{"caseId", "c1"}, {"sourceDir", "  "}});
  ASSERT_TRUE(unbound);
  EXPECT_TRUE((*unbound)["source_dir"].is_null());
  EXPECT_EQ(text_of(cmd.call("set_case_source_dir", {{"caseId", "nope"}, {"sourceDir", " "}})), "案件不存在: nope");
}

TEST_F(FoldersTest, FilingFolderIsStoredTrimmedUnchecked) {
  CaseVault v;
  v.add_case("c1");
  Commands cmd(root, v.db());
  auto a = cmd.call("set_case_filing_dir", {{"caseId", "c1"}, {"filingDir", "  /anything/at all "}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ((*a)["filing_dir"], "/anything/at all");
  auto b = cmd.call("set_case_filing_dir", {{"caseId", "c1"}, {"filingDir", ""}});
  ASSERT_TRUE(b);
  EXPECT_TRUE((*b)["filing_dir"].is_null());
  EXPECT_EQ(text_of(cmd.call("set_case_filing_dir", {{"caseId", "x"}, {"filingDir", "/a"}})), "案件不存在: x");
}

}  // namespace
