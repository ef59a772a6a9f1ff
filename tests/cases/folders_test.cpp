/*
 * Checks which folders a case may be tied to and how the commands act on that rule. Two tables ask
 * is_overly_broad_dir directly; the other tests send paths through the folder commands and look at
 * the answer, the stored column and the disk. A refused path must leave the old binding in place
 * and create nothing, while an accepted one is created if missing and stored in canonical form.
 * The commands get the fixture's root as data root, not the vault's, so the rules about home and
 * data folder work on the same temporary tree.
 */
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
  // The order of the members matters: home and root are built from tmp, and home_env from home.
  // Destruction runs in reverse, so the environment is restored before the temporary tree goes.
  TempDir tmp;
  fs::path home = tmp / "home/alice";
  fs::path root = tmp / "data";
  ScopedEnv home_env{"HOME", home.string()};
  // Unset so that a value from the machine running the tests cannot point away from the .config
  // folder written below.
  ScopedEnv config_env{"XDG_CONFIG_HOME", std::nullopt};
  void SetUp() override {
    fs::create_directories(home / "Desktop");
    fs::create_directories(root);
    // The desktop and download folders are named here but not created, so later tests can check
    // that a refusal did not create them. The documents entry is an absolute path outside the home
    // folder and must count as well.
    tmp.write("home/alice/.config/user-dirs.dirs",
              "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n"
              "XDG_DOCUMENTS_DIR=\"" + (tmp / "elsewhere/docs").string() + "\"\n");
  }
};

TEST_F(FoldersTest, BroadFoldersAreRefused) {
  struct Case { fs::path path; bool refused; };
  // A user folder or mount point is refused itself, but a folder below it is accepted: Desktop is
  // not, Desktop/CaseA is. The data root is closed in both directions, for folders inside it and
  // for those that contain it. Some names, such as WeChat Files or .Trash-1000, are refused
  // anywhere in the path, while the similar .trash is not.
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

  // Declared after the loop because it lasts to the end of the test, and the table needs a home
  // folder. The Desktop folder refused above is now accepted.
  ScopedEnv no_home("HOME", std::nullopt);
  ScopedEnv no_profile("USERPROFILE", std::nullopt);
  EXPECT_FALSE(db::is_overly_broad_dir(home / "Desktop", root)) << "without a home only the other rules apply";
}

TEST_F(FoldersTest, BindingCreatesAMissingFolderAndRefusesFilesAndBroadFolders) {
  CaseVault v;
  v.add_case("c1");
  Commands cmd(root, v.db());
  // Two levels are missing, so the command has to create the whole chain, after trimming the
  // spaces around the path.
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

  // Leaving out sourceDir keeps the binding, whereas a blank one, as in the next call, removes it
  // and answers null.
  auto same = cmd.call("set_case_source_dir", {{"caseId", "c1"}});
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)["source_dir"], fs::canonical(fresh).string());
  auto unbound = cmd.call("set_case_source_dir", {{"caseId", "c1"}, {"sourceDir", "  "}});
  ASSERT_TRUE(unbound);
  EXPECT_TRUE((*unbound)["source_dir"].is_null());
  EXPECT_EQ(text_of(cmd.call("set_case_source_dir", {{"caseId", "nope"}, {"sourceDir", " "}})), "案件不存在: nope");
}

TEST_F(FoldersTest, FilingFolderAcceptedTheRootAFileAndARelativePath) {
  CaseVault v;
  v.add_case("c1");
  Commands cmd(root, v.db());
  const fs::path file = tmp.write("notes.txt", "x");
  const fs::path fresh = tmp / "卷宗/归档";
  // Only the last two rows are accepted. Their expected values use weakly_canonical because the
  // folders do not exist when the table is built, and canonical would throw.
  struct Case { std::string given, want; };  // want: the stored folder, or the message
  const Case cases[] = {
      {"/", db::kOverlyBroadDirMessage},
      {"/usr/share", db::kOverlyBroadDirMessage},
      {(home / "下载").string(), db::kOverlyBroadDirMessage},
      {file.string(), "所选路径不是有效文件夹: " + file.string()},
      {"归档/相对", std::string(db::kRelativeDirMessage) + "归档/相对"},
      {"  " + fresh.string() + " ", fs::weakly_canonical(fresh).string()},
      {"~/案卷", fs::weakly_canonical(home).string() + "/案卷"},
  };
  for (const auto& c : cases) {
    auto a = cmd.call("set_case_filing_dir", {{"caseId", "c1"}, {"filingDir", c.given}});
    EXPECT_EQ(a ? (*a)["filing_dir"].get<std::string>() : a.error(), c.want) << c.given;
  }
  EXPECT_TRUE(fs::is_directory(fresh)) << "a missing folder is created, as for the project folder";
  EXPECT_FALSE(fs::exists(home / "下载")) << "nothing is created where no case folder may be";
  // The ~ row is the last one, so its folder is what remains stored, with ~ replaced by the home
  // folder.
  EXPECT_EQ(v.text("SELECT filing_dir FROM cases"), fs::weakly_canonical(home).string() + "/案卷")
      << "a refusal keeps the binding";

  auto b = cmd.call("set_case_filing_dir", {{"caseId", "c1"}, {"filingDir", ""}});
  ASSERT_TRUE(b);
  EXPECT_TRUE((*b)["filing_dir"].is_null());
  EXPECT_EQ(text_of(cmd.call("set_case_filing_dir", {{"caseId", "x"}, {"filingDir", fresh.string()}})),
            "案件不存在: x");
}

TEST_F(FoldersTest, SystemTreesAndHomeDotFoldersWereAcceptedAsProjectFolders) {
  struct Case { fs::path path; bool refused; };
  // Under /run the depth decides: the stick USB or a gvfs share is refused as a whole, a folder
  // inside it is accepted. Below home a leading dot counts only in the first component, at
  // whatever depth the path ends: .案件/A is refused, 案件/.备份/A is not.
  const Case cases[] = {
      {"/usr/lib", true}, {"/var/log", true}, {"/var/tmp/案件", true}, {"/etc/ssl", true}, {"/boot/grub", true},
      {"/proc/self", true}, {"/sys/kernel", true}, {"/dev/shm", true}, {"/run/lock", true},
      {"/run/media/alice", true}, {"/run/media/alice/USB", true}, {"/run/media/alice/USB/案件/A", false},
      {"/run/user/1000/gvfs", true}, {"/run/user/1000/gvfs/smb-share:server=nas,share=cases", true},
      {"/run/user/1000/gvfs/smb-share:server=nas,share=cases/案件A", false}, {"/run/user/1000/doc/x", true},
      {home / ".ssh", true}, {home / ".ssh/keys", true}, {home / ".gnupg/private-keys-v1.d", true},
      {home / ".案件/A", true}, {home / "案件/.备份/A", false}, {home / "案件A", false},
  };
  for (const auto& c : cases) EXPECT_EQ(db::is_overly_broad_dir(c.path, root), c.refused) << c.path;

  CaseVault v;
  v.add_case("c1");
  Commands cmd(root, v.db());
  // Sends a few of these paths through the command, to show that it applies the same rule.
  // /usr/lib and /var/log normally exist, so being a real folder does not help them.
  for (const fs::path& p : {fs::path("/usr/lib"), fs::path("/var/log"), home / ".ssh"}) {
    EXPECT_EQ(text_of(cmd.call("set_case_source_dir", {{"caseId", "c1"}, {"sourceDir", p.string()}})),
              db::kOverlyBroadDirMessage)
        << p;
  }
  EXPECT_FALSE(fs::exists(home / ".ssh"));
  // The column was never set, and IFNULL turns its NULL into text that can be compared.
  EXPECT_EQ(v.text("SELECT IFNULL(source_dir, '<null>') FROM cases"), "<null>");
}

// The process's current folder, for a scope.
class ScopedCwd {
 public:
  // The old folder is read in the initialiser, before the body changes it. The setting belongs to
  // the whole process, so it also applies to code that runs on other threads.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST_F(FoldersTest, RelativeFolderWasCreatedUnderTheCurrentFolder) {
  CaseVault v;
  v.add_case("c1");
  Commands cmd(root, v.db());
  fs::create_directories(tmp / "cwd");
  // A local of the test body, so the process has left this folder before the fixture removes the
  // temporary tree.
  ScopedCwd cwd(tmp / "cwd");
  // key is the argument that carries the folder, and column is where the command stores it.
  struct Case { std::string cmd, key, column; util::Json args; };
  const util::Json id = {{"caseId", "c1"}};
  const util::Json named = {{"caseId", "c1"}, {"name", "A"}, {"securityLevel", "saas"}};
  // In this order: the mirror needs a reachable project folder.
  const Case cases[] = {
      {"set_case_source_dir", "sourceDir", "source_dir", id},
      {"set_case_filing_dir", "filingDir", "filing_dir", id},
      {"create_case", "sourceDir", "source_dir", {{"name", "B"}, {"securityLevel", "saas"}}},
      {"update_case", "sourceDir", "source_dir", named},
      {"stage_dropped_files_to_case", "fallbackSourceDir", "source_dir",
       {{"caseId", "c1"}, {"paths", util::Json::array()}}},
      {"relocate_case_source_dir", "newSourceDir", "source_dir", id},
      {"sync_case_offline_mirror", "customMirrorDir", "local_mirror_dir", id},
  };
  for (const auto& c : cases) {
    util::Json args = c.args;
    // The command's name is part of the path, so every command gets a folder of its own and the
    // query below cannot match what an earlier one stored.
    args[c.key] = "matters/" + c.cmd;
    EXPECT_EQ(text_of(cmd.call(c.cmd, args)), std::string(db::kRelativeDirMessage) + "matters/" + c.cmd);
    // Checked before the ~ call: a relative path taken as it stands would have appeared under the
    // current folder.
    EXPECT_FALSE(fs::exists(tmp / "cwd/matters")) << c.cmd;

    args[c.key] = "~/matters/" + c.cmd;
    (void)cmd.call(c.cmd, args);  // staging binds first, then its scan fails without an engine
    const fs::path want = fs::weakly_canonical(home / "matters" / c.cmd);
    EXPECT_TRUE(fs::is_directory(want)) << c.cmd;
    EXPECT_EQ(v.count("SELECT COUNT(*) FROM cases WHERE " + c.column + " = '" + want.string() + "'"), 1) << c.cmd;
  }
  // The two are c1 and the case B from the accepted create_case call; the refused call before it
  // added none.
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM cases"), 2) << "a refused folder creates no case";
}

}  // namespace
