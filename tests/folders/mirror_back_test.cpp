/*
 * Checks how a case's mirror and its project folder are brought into step again, and when the
 * mirror may be released. The fixture puts two files into the project folder and synchronises
 * once, which leaves the mirror with copies and a baseline. Tests then change either side, run the
 * sync back or the release, and compare contents, counters and the case row. The baseline links
 * the two halves: without its entries mirror files count as unsynced, which blocks a release, and
 * it also records which files began in the mirror.
 */
#include <gtest/gtest.h>

#include "db/files.h"
#include "db/mirror_release.h"
#include "db/mirror_scan.h"
#include "db/mirror_sync.h"
#include "folders/folders_fixture.h"

namespace {

namespace fs = std::filesystem;
using dbtest::error_of;
using folderstest::content_of;
using folderstest::FolderCase;
using folderstest::write_file;

// A case whose mirror was synchronised once from the project folder.
class MirrorBack : public FolderCase {
 protected:
  // The sync in SetUp is given no folder, so this must equal the default it picks: under the home
  // folder's Documents, named by case title and id. home belongs to the base class and is
  // therefore built before this member.
  fs::path mirror = home / "Documents/Tessorin_离线案卷/张三诉李四_c1";
  // The base SetUp comes first, as it makes the case row and src. If the ASSERT at the end fails,
  // GoogleTest does not run the test body.
  void SetUp() override {
    FolderCase::SetUp();
    bind_source(src);
    write_file(src / "合同.pdf", "contract", 1700000000);
    write_file(src / "卷一/证据.pdf", "evidence", 1700000100);
    auto r = db::sync_case_offline_mirror(v.db(), v.root(), "c1", std::nullopt);
    ASSERT_TRUE(r) << r.error();
  }
  // A failure is recorded and an empty result returned, so the caller's own checks still run.
  db::CaseMirrorSyncResult back() {
    auto r = db::sync_mirror_back_to_source(v.db(), v.root(), "c1");
    EXPECT_TRUE(r) << r.error();
    return r ? *r : db::CaseMirrorSyncResult{};
  }
};

TEST_F(MirrorBack, NewFilesGoBothWaysAndEditsBecomeConflictCopies) {
  write_file(mirror / "卷一/新证据.pdf", "found away", 1700000200);
  write_file(mirror / "合同.pdf", "contract edited away", 1700000300);
  // With the mirror's edit above, both sides have now changed since the first sync, so neither
  // version may replace the other.
  write_file(src / "合同.pdf", "contract edited at the office", 1700000400);
  write_file(src / "同事补充.pdf", "from a colleague", 1700000500);
  write_file(src / "合同_外出新增.pdf", "an older conflict copy", 1700000000);
  auto r = back();
  EXPECT_EQ(content_of(src / "卷一/新证据.pdf"), "found away");
  EXPECT_EQ(content_of(src / "合同.pdf"), "contract edited at the office") << "never written over";
  // The project folder already has a 合同_外出新增.pdf with other content, so the conflict copy gets the
  // suffix _1.
  EXPECT_EQ(content_of(src / "合同_外出新增_1.pdf"), "contract edited away");
  EXPECT_EQ(content_of(mirror / "合同_外出新增_1.pdf"), "contract edited away");
  EXPECT_EQ(content_of(mirror / "同事补充.pdf"), "from a colleague");
  // Conflict copies count as pushed too: 卷一/新证据.pdf and 合同_外出新增_1.pdf make 2.
  EXPECT_EQ(r.pushed_to_source, 2u);
  EXPECT_EQ(r.conflict_renamed, 1u);
  EXPECT_EQ(r.pulled_from_source, 2u) << "the colleague's file and the older conflict copy";
  // 2 pushed plus 2 pulled; the conflict copy's twin in the mirror is not counted.
  EXPECT_EQ(r.copied_files, 4u);
  EXPECT_EQ(r.status.unsynced_local_files, 0u) << "after a sync back every mirror file is in step";
  EXPECT_NE(column("mirror_synced_at"), "<null>");

  // A second run must find both sides in step; a conflict not remembered as settled would produce
  // another copy here.
  auto again = back();
  EXPECT_EQ(again.copied_files, 0u);
  EXPECT_EQ(again.conflict_renamed, 0u);
}

TEST_F(MirrorBack, ConflictCopyNeverReplacesAnOfflineFileOfThatName) {
  write_file(mirror / "合同.pdf", "contract edited away", 1700000300);
  write_file(mirror / "合同_外出新增.pdf", "a new file that happens to have that name", 1700000300);
  auto r = back();
  EXPECT_EQ(content_of(mirror / "合同_外出新增.pdf"), "a new file that happens to have that name");
  EXPECT_EQ(content_of(src / "合同_外出新增.pdf"), "contract edited away");
  // The offline file differs from the project's file of that name, so it
  // goes back as a conflict copy of its own.
  EXPECT_EQ(content_of(src / "合同_外出新增_外出新增.pdf"), "a new file that happens to have that name");
  // Both pushed files are conflict copies, so the same two files appear in both counters.
  EXPECT_EQ(r.pushed_to_source, 2u);
  EXPECT_EQ(r.conflict_renamed, 2u);
}

TEST_F(MirrorBack, TouchedButEqualCopiesNothing) {
  // The time differs but the content is equal, so this is neither an edit nor a conflict.
  write_file(mirror / "合同.pdf", "contract", 1700009999);
  auto r = back();
  EXPECT_EQ(r.pushed_to_source, 0u);
  EXPECT_EQ(r.conflict_renamed, 0u);
  EXPECT_FALSE(fs::exists(src / "合同_外出新增.pdf"));
}

TEST_F(MirrorBack, RawFilesInTheMirrorMoveToTheSameFileInTheProjectFolder) {
  write_file(mirror / "卷一/新证据.pdf", "found away", 1700000200);
  write_file(mirror / "卷一/改过.pdf", "ingested away", 1700000200);
  write_file(src / "卷一/改过.pdf", "a different file at the office");
  // The rows cover three outcomes. The file of r1 reaches the project folder with the recorded
  // hash, so its path moves. The file of r2 exists on neither side, so its path stays, without a
  // warning. For r3 the project folder holds other content under that name, so its path stays and
  // the one warning names it.
  add_raw_file("r1", (mirror / "卷一/新证据.pdf").string(), db::sha256_text_hex("found away"), 10);
  add_raw_file("r2", (mirror / "卷一/缺失.pdf").string(), db::sha256_text_hex("gone"), 4);
  add_raw_file("r3", (mirror / "卷一/改过.pdf").string(), db::sha256_text_hex("ingested away"), 13);
  auto r = back();
  EXPECT_EQ(raw_path("r1"), (src / "卷一/新证据.pdf").string());
  EXPECT_EQ(raw_path("r2"), (mirror / "卷一/缺失.pdf").string());
  EXPECT_EQ(raw_path("r3"), (mirror / "卷一/改过.pdf").string()) << "the project's file of that name differs";
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_NE(r.warnings[0].find("改过.pdf"), std::string::npos);
}

TEST_F(MirrorBack, RefusalsWithoutWriting) {
  // The mirror still exists here, so the unreachable project folder is what stops the call.
  bind_source("/Volumes/TessorinNoSuchNAS/案件A");
  EXPECT_EQ(error_of(db::sync_mirror_back_to_source(v.db(), v.root(), "c1")),
            "主项目文件夹当前仍处于离线未连接状态（请先接入律所网络或挂载 NAS 磁盘）：/Volumes/TessorinNoSuchNAS/案件A");
  bind_source(src);
  bind_mirror(v.tmp() / "gone");
  EXPECT_EQ(error_of(db::sync_mirror_back_to_source(v.db(), v.root(), "c1")),
            "本机离线镜像目录不存在：" + (v.tmp() / "gone").string());
  // A blank path counts as no mirror at all, not as a missing folder.
  v.exec("UPDATE cases SET local_mirror_dir = ' ' WHERE id = 'c1'");
  EXPECT_EQ(error_of(db::sync_mirror_back_to_source(v.db(), v.root(), "c1")), "当前案件尚未建立本机离线镜像。");
  // The mirror column is still blank, so this answer shows that the project folder is checked
  // before the mirror.
  v.exec("UPDATE cases SET source_dir = NULL WHERE id = 'c1'");
  EXPECT_EQ(error_of(db::sync_mirror_back_to_source(v.db(), v.root(), "c1")), "当前案件尚未绑定主项目文件夹（NAS）。");
}

using MirrorRelease = MirrorBack;

TEST_F(MirrorRelease, RefusedWhileFilesAreUnsynced) {
  // One of the three lies in a subfolder: the count in the message covers the whole tree.
  for (const char* rel : {"a.pdf", "b.pdf", "卷一/c.pdf"}) write_file(mirror / rel, "new", 1700000300);
  EXPECT_EQ(error_of(db::release_case_offline_mirror(v.db(), v.root(), "c1")),
            "检测到本机离线镜像中有 3 份外出新增或修改的文件尚未同步回原项目文件夹（NAS）。请先连接原目录点击「回所同步」，以免误删新材料。");
  EXPECT_TRUE(fs::exists(mirror / "合同.pdf"));
  // The binding must survive the refusal, or a later sync back could not find these files.
  EXPECT_EQ(column("local_mirror_dir"), mirror.string());
}

TEST_F(MirrorRelease, AfterASyncBackTheMirrorGoesAway) {
  write_file(src / "卷一/新证据.pdf", "from a colleague", 1700000200);
  back();
  EXPECT_EQ(content_of(mirror / "卷一/新证据.pdf"), "from a colleague");
  auto r = db::release_case_offline_mirror(v.db(), v.root(), "c1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(fs::exists(mirror));
  // The release removes the mirror's own folder but leaves the one above it.
  EXPECT_TRUE(fs::exists(mirror.parent_path()));
  EXPECT_EQ(r->local_mirror_dir, std::nullopt);
  // The time of the last sync is cleared along with the path, so the row shows no trace of the
  // mirror.
  EXPECT_EQ(column("mirror_synced_at"), "<null>");
  EXPECT_EQ(content_of(src / "卷一/新证据.pdf"), "from a colleague");
}

TEST_F(MirrorRelease, OriginsSurviveLaterSyncsAndAnOlderBaselineReadsAsPlacedBySync) {
  write_file(mirror / "卷一/外出笔记.pdf", "made away", 1700000200);
  back();
  // Gives the next sync something to copy. The note's origin must survive that, and 补充.pdf, which
  // began in the project folder, must not join the set.
  write_file(src / "补充.pdf", "later at the office", 1700000400);
  ASSERT_TRUE(db::sync_case_offline_mirror(v.db(), v.root(), "c1", std::nullopt));
  back();
  EXPECT_EQ(db::read_mirror_baseline(mirror).started_in_mirror, (std::set<std::string>{"卷一/外出笔记.pdf"}));

  // Written before origins were recorded: every file counts as the sync's.
  db::save_mirror_baseline(mirror, db::load_mirror_baseline(mirror));
  ASSERT_TRUE(db::release_case_offline_mirror(v.db(), v.root(), "c1"));
  // With no origins recorded, the note made in the mirror is deleted with the rest; its copy in
  // the project folder remains.
  EXPECT_FALSE(fs::exists(mirror));
  EXPECT_EQ(content_of(src / "卷一/外出笔记.pdf"), "made away");
}

TEST_F(MirrorRelease, EntriesTheScanDoesNotRecordHoldItBack) {
  struct Case { std::string rel; bool link; };
  // A dot file, a file in a work folder, a lock-style name, a link and a system file: the release
  // must look beyond the recorded files, and its refusal must name the entry.
  const Case cases[] = {{".笔记.txt", false}, {"work/草稿.docx", false}, {"~$合同.docx", false},
                        {"卷一/链接.pdf", true}, {"Thumbs.db", false}};
  for (const auto& c : cases) {
    const fs::path p = mirror / c.rel;
    if (c.link) fs::create_symlink(src / "合同.pdf", p);
    else write_file(p, "only here");
    auto r = db::release_case_offline_mirror(v.db(), v.root(), "c1");
    ASSERT_FALSE(r) << c.rel;
    EXPECT_NE(r.error().find(c.rel), std::string::npos) << r.error();
    EXPECT_TRUE(fs::exists(mirror / "合同.pdf")) << "nothing is deleted when refused";
    EXPECT_TRUE(fs::exists(mirror / db::kMirrorBaselineName));
    EXPECT_EQ(column("local_mirror_dir"), mirror.string());
    // For a link just the link is removed, since 卷一 also holds a synchronised file. For the others
    // the first part of the path goes: work/草稿.docx takes the whole work folder with it, so no
    // empty folder is left for the next round.
    fs::remove_all(c.link ? p : mirror / fs::path(c.rel).begin()->string());
  }
  // With the extra entries gone the same release succeeds, so they alone held it back.
  ASSERT_TRUE(db::release_case_offline_mirror(v.db(), v.root(), "c1"));
  EXPECT_FALSE(fs::exists(mirror));
}

TEST_F(MirrorRelease, FolderWithoutBaselineStaysOnlyTheBindingGoes) {
  fs::remove(mirror / db::kMirrorBaselineName);
  write_file(mirror / db::kMirrorBaselineName, "");  // an empty baseline: every file unsynced
  // The synchronised files are unchanged, but the empty baseline no longer vouches for them, so
  // the release is refused.
  EXPECT_FALSE(db::release_case_offline_mirror(v.db(), v.root(), "c1"));
  fs::remove_all(mirror);
  const fs::path mine = v.tmp() / "my folder";
  write_file(mine / "keep.txt", "mine");
  bind_mirror(mine);
  // No baseline file: never synchronised, never deleted; but its files
  // count as unsynced, so the release is refused first.
  EXPECT_FALSE(db::release_case_offline_mirror(v.db(), v.root(), "c1"));
  fs::remove(mine / "keep.txt");
  // An empty subfolder holds no file that could count as unsynced, so it does not block the
  // release, and it shows afterwards that the folder was left alone.
  fs::create_directories(mine / "sub");
  auto r = db::release_case_offline_mirror(v.db(), v.root(), "c1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(fs::is_directory(mine / "sub"));
  EXPECT_EQ(column("local_mirror_dir"), "<null>");

  bind_mirror(v.tmp() / "long gone");
  EXPECT_TRUE(db::release_case_offline_mirror(v.db(), v.root(), "c1")) << "a missing folder only clears the columns";
}

}  // namespace
