/*
 * Drives the mirror, incremental scan and relocation commands by name with JSON arguments, and
 * checks the answer or error text, the files on disk and the case row. The mirror and relocation
 * tests bind the project folder first. A mirror then goes through a fixed order: a sync copies
 * files out, files made in the mirror are pushed back, and the release comes last, since it is
 * refused while the mirror holds unsynced files. Refusals are checked for what they leave undone
 * as well as for their text.
 */
#include <gtest/gtest.h>

#include "db/case_folders.h"
#include "db/mirror_scan.h"
#include "folders/folders_fixture.h"

namespace {

namespace fs = std::filesystem;
using casetest::Commands;
using casetest::text_of;
using folderstest::content_of;
using folderstest::FolderCase;
using folderstest::write_file;

using FolderCommands = FolderCase;

TEST_F(FolderCommands, MirrorRoundTripThroughTheDispatcher) {
  Commands cmd(v.root(), v.db());
  bind_source(src);
  write_file(src / "合同.pdf", "contract");
  const fs::path mirror = v.tmp() / "离线镜像";
  // The leading space in the folder argument is trimmed: the status below must hold the plain
  // path.
  auto synced = cmd.call("sync_case_offline_mirror", {{"caseId", "c1"}, {"customMirrorDir", " " + mirror.string()}});
  ASSERT_TRUE(synced) << synced.error();
  EXPECT_EQ((*synced)["copied_files"], 1);
  EXPECT_EQ((*synced)["status"]["local_mirror_dir"], mirror.string());
  EXPECT_EQ(content_of(mirror / "合同.pdf"), "contract");

  write_file(mirror / "新.pdf", "new away", 1700000300);
  auto status = cmd.call("get_case_mirror_status", {{"caseId", "c1"}});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["unsynced_local_files"], 1);
  // This has to run before the sync back: the one unsynced file makes the release refuse, and the
  // mirror stays bound for the next call.
  EXPECT_TRUE(text_of(cmd.call("release_case_offline_mirror", {{"caseId", "c1"}})).starts_with("检测到本机离线镜像中有 1 份"));

  auto back = cmd.call("sync_mirror_back_to_source", {{"caseId", "c1"}});
  ASSERT_TRUE(back) << back.error();
  // 合同.pdf is already in step, so 新.pdf is the one file pushed.
  EXPECT_EQ((*back)["pushed_to_source"], 1);
  auto released = cmd.call("release_case_offline_mirror", {{"caseId", "c1"}});
  ASSERT_TRUE(released) << released.error();
  EXPECT_TRUE((*released)["local_mirror_dir"].is_null());
  EXPECT_FALSE(fs::exists(mirror / "合同.pdf"));
  EXPECT_EQ(content_of(mirror / "新.pdf"), "new away") << "made in the mirror: never deleted by a release";
}

// A folder that already holds files is refused as a mirror before a file is copied into it or its
// path is stored in the case row.
TEST_F(FolderCommands, ReleasingAMirrorRemovedTheUsersOwnFolder) {
  Commands cmd(v.root(), v.db());
  bind_source(src);
  write_file(src / "合同.pdf", "contract");
  auto sync = [&](const fs::path& dir) {
    return cmd.call("sync_case_offline_mirror", {{"caseId", "c1"}, {"customMirrorDir", dir.string()}});
  };
  const fs::path mine = v.tmp() / "我的文件夹";
  write_file(mine / "personal.txt", "mine");
  write_file(mine / "photos/kid.jpg", "photo");
  EXPECT_EQ(text_of(sync(mine)), "离线镜像目录已有其他文件，请选择空文件夹: " + mine.string());
  EXPECT_FALSE(fs::exists(mine / "合同.pdf"));
  EXPECT_EQ(column("local_mirror_dir"), "<null>");

  // The same files made in a new mirror go back to the project folder; the
  // release then takes away only what the synchronisation brought.
  const fs::path mirror = v.tmp() / "离线镜像";
  ASSERT_TRUE(sync(mirror));
  write_file(mirror / "personal.txt", "mine", 1700000300);
  write_file(mirror / "photos/kid.jpg", "photo", 1700000300);
  auto back = cmd.call("sync_mirror_back_to_source", {{"caseId", "c1"}});
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ((*back)["pushed_to_source"], 2);
  auto released = cmd.call("release_case_offline_mirror", {{"caseId", "c1"}});
  ASSERT_TRUE(released) << released.error();
  EXPECT_EQ(content_of(mirror / "personal.txt"), "mine");
  EXPECT_EQ(content_of(mirror / "photos/kid.jpg"), "photo");
  EXPECT_FALSE(fs::exists(mirror / "合同.pdf"));
  // The baseline file was written by the synchronisation, so it goes too and the user's two files
  // are what stays.
  EXPECT_FALSE(fs::exists(mirror / db::kMirrorBaselineName));
  EXPECT_EQ(content_of(src / "photos/kid.jpg"), "photo");
  EXPECT_EQ(column("local_mirror_dir"), "<null>");
  // What the release left is the user's folder now.
  EXPECT_EQ(text_of(sync(mirror)), "离线镜像目录已有其他文件，请选择空文件夹: " + mirror.string());
}

TEST_F(FolderCommands, NestedMirrorFolderWasCreatedBeforeItWasRefused) {
  Commands cmd(v.root(), v.db());
  bind_source(src);
  // A path through this link looks as if it lay outside the project folder but resolves into it,
  // so comparing the path text alone would let it pass.
  fs::create_directory_symlink(src, v.tmp() / "捷径");
  for (const fs::path& nested : {src / "镜像", src / "卷一/镜像", v.tmp() / "捷径/镜像"}) {
    EXPECT_EQ(text_of(cmd.call("sync_case_offline_mirror", {{"caseId", "c1"}, {"customMirrorDir", nested.string()}})),
              "本机离线镜像目录不能与原项目文件夹相同或互相嵌套。")
        << nested;
    // The refusal must come before a folder is created, be it the parent 卷一 or a 镜像 reached
    // through the link.
    EXPECT_FALSE(fs::exists(src / "镜像") || fs::exists(src / "卷一")) << nested;
  }
}

TEST_F(FolderCommands, IncrementalScanWalkedAFolderTheGuardsRefuse) {
  Commands cmd(v.root(), v.db());
  // overwrite_existing lets the copy merge into a core folder that is already there; without it
  // fs::copy reports an error at the first file that exists.
  fs::copy(testsupport::source_dir() / "core", v.root() / "core",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  const fs::path good = v.tmp() / "卷宗";
  write_file(good / "a.txt", "new evidence");
  const fs::path file = v.tmp() / "notes.txt";
  write_file(file, "x");
  // An older vault may hold any text as the filing folder of a case without
  // a project folder; the scan walks that folder, or the target folder.
  struct Case { std::string filing; std::optional<std::string> target; std::string want; };
  // Without a target the filing folder is judged; with one the target is judged, even though the
  // filing folder is good. " / " must get the too-broad answer: untrimmed, it would count as a
  // relative path.
  const Case cases[] = {
      {"/", std::nullopt, db::kOverlyBroadDirMessage},
      {"/usr", std::nullopt, db::kOverlyBroadDirMessage},
      {file.string(), std::nullopt, "所选路径不是有效文件夹: " + file.string()},
      {"inbox", std::nullopt, std::string(db::kRelativeDirMessage) + "inbox"},
      {good.string(), std::string(" / "), db::kOverlyBroadDirMessage},
      {good.string(), std::string("/etc"), db::kOverlyBroadDirMessage},
      {good.string(), std::string("卷宗"), std::string(db::kRelativeDirMessage) + "卷宗"},
  };
  for (const auto& c : cases) {
    v.exec("UPDATE cases SET filing_dir = '" + c.filing + "' WHERE id = 'c1'");
    util::Json args = {{"caseId", "c1"}};
    if (c.target) args["targetDir"] = *c.target;
    EXPECT_EQ(text_of(cmd.call("scan_incremental_case_folder", args)), c.want) << c.filing;
    // The second command must refuse with the same text by itself, without relying on a scan that
    // succeeded before it.
    EXPECT_EQ(text_of(cmd.call("finalize_incremental_sync", args)), c.want) << c.filing;
  }

  v.exec("UPDATE cases SET filing_dir = '" + good.string() + "' WHERE id = 'c1'");
  auto scan = cmd.call("scan_incremental_case_folder", {{"caseId", "c1"}});
  ASSERT_TRUE(scan) << scan.error();
  EXPECT_EQ((*scan)["folder"], good.string());
  // a.txt still counts as new after the refused calls above.
  EXPECT_EQ((*scan)["new_count"], 1);
}

TEST_F(FolderCommands, RelocationThroughTheDispatcher) {
  Commands cmd(v.root(), v.db());
  bind_source(src);
  write_file(src / "a.pdf", "a");
  const fs::path dest = v.tmp() / "新位置";
  auto moved = cmd.call("relocate_case_source_dir", {{"caseId", "c1"}, {"newSourceDir", dest.string()}});
  ASSERT_TRUE(moved) << moved.error();
  // Dumping the value compares it as JSON, quotes included, so a null or an object in its place
  // would fail.
  EXPECT_EQ(util::dump_compact((*moved)["new_source_dir"]), "\"" + dest.string() + "\"");
  EXPECT_EQ(content_of(dest / "a.pdf"), "a");
  // A missing argument is answered with an error that names it.
  EXPECT_NE(text_of(cmd.call("relocate_case_source_dir", {{"caseId", "c1"}})).find("newSourceDir"), std::string::npos);
}

}  // namespace
