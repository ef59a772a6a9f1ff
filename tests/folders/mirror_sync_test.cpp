/*
 * Runs the offline mirror of a case against a test database and real folders: the default
 * location, the copying, the handling of edits on either side, the refusals and the status report.
 * A sync compares both folders with the baseline that the previous sync left in the mirror. The
 * tests about edits therefore call sync() once to create that baseline, change one side, and sync
 * again. The bound folders are read back from the case row, so the tests cover what is stored as
 * well as what is returned.
 */
#include <gtest/gtest.h>

#include "db/mirror_scan.h"
#include "db/mirror_sync.h"
#include "folders/folders_fixture.h"

namespace {

namespace fs = std::filesystem;
using dbtest::error_of;
using folderstest::content_of;
using folderstest::FolderCase;
using folderstest::mtime_of;
using folderstest::write_file;
using testsupport::ScopedEnv;

using MirrorDefault = FolderCase;

TEST_F(MirrorDefault, NamedAfterTheCaseInsideDocuments) {
  const fs::path base = home / "Documents/Tessorin_离线案卷";
  struct Case { std::string id, name; fs::path want; };
  // The suffix is at most six characters of the id, without "case_" and punctuation:
  // "case_0123456789ab" gives "012345", and "case_case_ab-cd_ef" gives "abcdef". An id with
  // nothing left adds no suffix, not even the underscore. In the name each reserved or control
  // character becomes one "_", a blank name is replaced by a fixed one, and a long name is trimmed
  // and then cut, here from 40 characters to 36.
  const Case cases[] = {
      {"case_0123456789ab", "张三诉李四", base / "张三诉李四_012345"},
      {"case_case_ab-cd_ef", "a/b:c*d?e\"f<g>h|i\tj\u0085k", base / "a_b_c_d_e_f_g_h_i_j_k_abcdef"},
      {"c1", "  \u3000 ", base / "案件离线镜像_c1"},
      {"c2", " \t ", base / "__c2"},  // a control character becomes "_" before the trim
      {"case_", "x", base / "x"},
      {"case_1", "  一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十  ",
       base / "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六_1"},
  };
  for (const auto& c : cases) EXPECT_EQ(db::default_case_mirror_dir(v.db(), v.root(), c.id, c.name), c.want) << c.name;
}

TEST_F(MirrorDefault, XdgDocumentsThenHomeNeverTheDataRoot) {
  fs::create_directories(home / "文档");
  write_file(home / ".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/文档\"\n");
  EXPECT_EQ(db::default_case_mirror_dir(v.db(), v.root(), "case_ab", "甲"), home / "文档/Tessorin_离线案卷/甲_ab");
  // The configuration file still names the deleted folder, so this also shows that a configured
  // folder is used only while it exists.
  fs::remove_all(home / "文档");
  fs::remove_all(home / "Documents");
  EXPECT_EQ(db::default_case_mirror_dir(v.db(), v.root(), "case_ab", "甲"), home / "Tessorin_离线案卷/甲_ab")
      << "no documents folder: the home folder itself, not the database's folder inside the data root";
}

// Starts each test with case c1 bound to a project folder that holds two files to mirror and one
// under "work" that must stay behind.
class MirrorSync : public FolderCase {
 protected:
  // The folder a sync picks for c1 when no custom one is given, spelled out here so that the tests
  // do not rely on the function that computes it.
  fs::path mirror = home / "Documents/Tessorin_离线案卷/张三诉李四_c1";
  void SetUp() override {
    FolderCase::SetUp();
    bind_source(src);
    // This file has 11 bytes and the next one 8, which make up the 19 bytes the tests expect as
    // copied and as the mirror's total.
    write_file(src / "合同.pdf", "contract v1", 1700000000);
    write_file(src / "卷一/证据.pdf", "evidence", 1700000100);
    write_file(src / "work/scratch.pdf", "never mirrored");
  }
  // An error marks the test as failed but does not stop it; the caller goes on with an empty
  // result, so later expectations may fail as a consequence.
  db::CaseMirrorSyncResult sync(const std::optional<std::string>& custom = std::nullopt) {
    auto r = db::sync_case_offline_mirror(v.db(), v.root(), "c1", custom);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : db::CaseMirrorSyncResult{};
  }
};

TEST_F(MirrorSync, FirstSyncCopiesAndBindsSecondFindsAllInStep) {
  auto first = sync();
  EXPECT_EQ(first.copied_files, 2u);
  EXPECT_EQ(first.pulled_from_source, 2u);
  EXPECT_EQ(first.copied_bytes, 19u);
  EXPECT_EQ(content_of(mirror / "卷一/证据.pdf"), "evidence");
  EXPECT_EQ(mtime_of(mirror / "卷一/证据.pdf"), 1700000100);
  EXPECT_FALSE(fs::exists(mirror / "work"));
  EXPECT_EQ(column("local_mirror_dir"), mirror.string());
  EXPECT_NE(column("mirror_synced_at"), "<null>");
  EXPECT_EQ(first.case_summary.local_mirror_dir, mirror.string());
  EXPECT_EQ(first.status.mirror_file_count, 2u);
  EXPECT_EQ(first.status.unsynced_local_files, 0u);
  EXPECT_EQ(db::load_mirror_baseline(mirror).size(), 2u);

  // Nothing changed on either side since the baseline was written, so both files count as
  // unchanged and no bytes move.
  auto second = sync();
  EXPECT_EQ(second.copied_files, 0u);
  EXPECT_EQ(second.unchanged_files, 2u);
  EXPECT_EQ(second.conflict_renamed, 0u);

  auto j = db::to_json(second);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Comparing the keys as a vector pins their order too, so moving a field in the JSON answer
  // fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"copied_files", "unchanged_files", "skipped_cloud_only", "pushed_to_source",
                                            "pulled_from_source", "conflict_renamed", "copied_bytes", "case_summary",
                                            "status", "warnings"}));
}

TEST_F(MirrorSync, ProjectChangesCopyOverMirrorEditsAreKeptAsConflictCopies) {
  // Without this first pass there would be no baseline, and the sync could not tell which side had
  // changed.
  sync();
  write_file(src / "合同.pdf", "contract v2 from the office", 1700000500);      // changed only at the office
  write_file(mirror / "卷一/证据.pdf", "evidence annotated away", 1700000600);   // edited only in the mirror
  write_file(mirror / "新证据.pdf", "added away");                               // only in the mirror
  auto r = sync();
  EXPECT_EQ(content_of(mirror / "合同.pdf"), "contract v2 from the office");
  // The project's version wins under the original name even though only the mirror was edited; the
  // edit survives beside it under the conflict name.
  EXPECT_EQ(content_of(mirror / "卷一/证据.pdf"), "evidence");
  EXPECT_EQ(content_of(mirror / "卷一/证据_本机离线保留.pdf"), "evidence annotated away");
  EXPECT_EQ(r.conflict_renamed, 1u);
  // The two copies are the new contract and the restored evidence; keeping the edit under another
  // name is counted only as a conflict.
  EXPECT_EQ(r.copied_files, 2u);
  EXPECT_EQ(content_of(mirror / "新证据.pdf"), "added away");
  EXPECT_EQ(r.status.unsynced_local_files, 2u) << "the conflict copy and the new file are still to go back";
  // Recording a file that exists only in the mirror would make it look synced, and it would drop
  // out of the unsynced count.
  EXPECT_FALSE(db::load_mirror_baseline(mirror).contains("新证据.pdf"));
}

TEST_F(MirrorSync, TouchedButEqualMirrorCopyCountsAsUnchanged) {
  sync();
  // The bytes are the same and only the time is newer, so a changed time alone must not lead to a
  // copy or a conflict; the content decides.
  write_file(mirror / "合同.pdf", "contract v1", 1700009999);
  auto r = sync();
  EXPECT_EQ(r.copied_files, 0u);
  EXPECT_EQ(r.unchanged_files, 2u);
  EXPECT_EQ(r.conflict_renamed, 0u);
}

TEST_F(MirrorSync, LocalEditWhoseRenameFailsIsNeverOverwritten) {
  // A name so long that its conflict name cannot exist on this file system.
  const std::string name = std::string(240, 'a') + ".pdf";
  // The name has 244 bytes and still fits the usual limit of 255. The conflict label adds an
  // underscore and six characters of three bytes each, 19 bytes in all, which makes 263.
  write_file(src / name, "office version", 1700000000);
  sync();
  write_file(mirror / name, "offline edit", 1700000700);
  auto r = sync();
  EXPECT_EQ(content_of(mirror / name), "offline edit");
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_NE(r.warnings[0].find(name), std::string::npos) << r.warnings[0];
  EXPECT_EQ(r.status.unsynced_local_files, 1u) << "the edit is not recorded as in step";
  // The pass before must not have taken the edit into the baseline; otherwise this one would see
  // an unchanged mirror file and could replace it with the office version.
  auto again = sync();
  EXPECT_EQ(content_of(mirror / name), "offline edit");
}

TEST_F(MirrorSync, NothingIsWrittenThroughAnUnrecordedEntryInTheMirror) {
  sync();
  const fs::path outside = v.tmp() / "outside.txt";
  write_file(outside, "not the mirror's");
  write_file(src / "新.pdf", "new at the office");
  // The link has the name of a new project file but is not in the baseline. Copying over it by
  // name would change the file outside the mirror, so the sync has to warn and leave it alone.
  fs::create_symlink(outside, mirror / "新.pdf");
  auto r = sync();
  EXPECT_EQ(content_of(outside), "not the mirror's");
  EXPECT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.copied_files, 0u);
}

TEST_F(MirrorSync, RefusedMirrorFoldersAndMissingProjectFolder) {
  const std::string nested = (src / "镜像").string();
  struct Case { std::optional<std::string> mirror; std::string message; };
  // The cases fall into three groups: places that are not on a built-in disk, folders that are too
  // general or lie in the data root, and folders that overlap the project folder. Overlap is
  // refused in each direction, whether the mirror is the same folder, inside it or around it. The
  // entry with spaces around it shows that the path is trimmed before it is checked.
  const Case cases[] = {
      {"/Volumes/USB/镜像", "本机离线镜像目录必须位于电脑内置本机磁盘（请勿选择 /Volumes 外置盘或网络共享盘）。"},
      {"//server/share/x", "本机离线镜像目录必须位于电脑内置本机磁盘（请勿选择 /Volumes 外置盘或网络共享盘）。"},
      {"/media/usb/镜像", "本机离线镜像目录必须位于电脑内置本机磁盘（请勿选择 /Volumes 外置盘或网络共享盘）。"},
      {(home / "Documents").string(), "请勿直接将整个「桌面」「下载」或系统根目录设为镜像目录，请选择专属子文件夹。"},
      {(v.root() / "mirrors/x").string(), "请勿直接将整个「桌面」「下载」或系统根目录设为镜像目录，请选择专属子文件夹。"},
      {src.string(), "本机离线镜像目录不能与原项目文件夹相同或互相嵌套。"},
      {"  " + nested + " ", "本机离线镜像目录不能与原项目文件夹相同或互相嵌套。"},
      {src.parent_path().string(), "本机离线镜像目录不能与原项目文件夹相同或互相嵌套。"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(db::sync_case_offline_mirror(v.db(), v.root(), "c1", c.mirror)), c.message) << *c.mirror;
  EXPECT_FALSE(fs::exists(nested)) << "refused before it is created";
  EXPECT_FALSE(fs::exists(v.root() / "mirrors")) << "refused before it is created";
  EXPECT_EQ(column("local_mirror_dir"), "<null>");

  EXPECT_TRUE(error_of(db::sync_case_offline_mirror(v.db(), v.root(), "nope", std::nullopt))
                  .starts_with("查询案件失败: "));
  bind_source("/Volumes/TessorinNoSuchNAS/案件A");
  EXPECT_EQ(error_of(db::sync_case_offline_mirror(v.db(), v.root(), "c1", std::nullopt)),
            "当前无法访问主项目文件夹（可能 NAS 或外置盘尚未挂载）：/Volumes/TessorinNoSuchNAS/案件A");
  // A project folder of blanks only counts as not bound, so the message asks for a folder and does
  // not report an unreachable one.
  v.exec("UPDATE cases SET source_dir = '  ' WHERE id = 'c1'");
  EXPECT_EQ(error_of(db::sync_case_offline_mirror(v.db(), v.root(), "c1", std::nullopt)),
            "当前案件尚未绑定主项目文件夹，请先选择项目文件夹后再建立本机离线镜像。");
}

TEST_F(MirrorSync, StatusCountsWhatTheBaselineDoesNotCover) {
  // Before the first sync the status is still a success, with null for the mirror folder and the
  // sync time and zero for the counts.
  auto none = db::get_case_mirror_status(v.db(), "c1");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(util::dump_compact(db::to_json(*none)),
            "{\"case_id\":\"c1\",\"source_dir\":\"" + src.string() +
                "\",\"source_online\":true,\"is_external_or_nas\":false,\"local_mirror_dir\":null,"
                "\"mirror_online\":false,\"mirror_synced_at\":null,\"mirror_file_count\":0,\"mirror_total_bytes\":0,"
                "\"unsynced_local_files\":0}");
  sync();
  fs::remove(mirror / db::kMirrorBaselineName);
  auto s = db::get_case_mirror_status(v.db(), "c1");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->mirror_online);
  EXPECT_EQ(s->mirror_total_bytes, 19u);
  EXPECT_EQ(s->unsynced_local_files, 2u) << "without a baseline every file is unsynced";

  // The path alone marks the folder as external, since nothing exists there to examine; an absent
  // project folder shows up as a flag, not as an error.
  bind_source("/Volumes/TessorinNoSuchNAS/案件A");
  s = db::get_case_mirror_status(v.db(), "c1");
  EXPECT_TRUE(s->is_external_or_nas);
  EXPECT_FALSE(s->source_online);
  EXPECT_TRUE(error_of(db::get_case_mirror_status(v.db(), "nope")).starts_with("案件不存在: "));
}

}  // namespace
