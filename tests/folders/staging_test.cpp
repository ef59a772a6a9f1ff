/*
 * Tests how dropped files reach a case: copying single files and trees without duplicates,
 * choosing the folder they go to, and the commands built on top. stage_dropped_files takes the
 * project folder, a fallback given by the caller, or the mirror when the project folder is away,
 * and returns counts. The command then scans the case and puts the result into its answer. The
 * counters passed to the copy functions are added to and not reset, so the expectations in a test
 * build on each other.
 */
#include <gtest/gtest.h>

#include "db/case_folders.h"
#include "db/mirror_scan.h"
#include "db/staging.h"
#include "folders/folders_fixture.h"

namespace {

namespace fs = std::filesystem;
using casetest::Commands;
using casetest::text_of;
using dbtest::error_of;
using folderstest::content_of;
using folderstest::FolderCase;
using folderstest::write_file;
using testsupport::TempDir;

TEST(StagingCopy, NumberedNamesAndEqualContent) {
  TempDir t;
  const fs::path dest = t / "dest";
  std::uint64_t copied = 0, skipped = 0;
  auto drop = [&](const std::string& name, const std::string& content) {
    // The sum of the counters names the source folder, so drops with the same file name come from
    // different folders and do not overwrite each other before they are copied.
    const fs::path p = t / ("drop" + std::to_string(copied + skipped)) / name;
    write_file(p, content);
    auto r = db::copy_single_file_dedup(p, dest, copied, skipped);
    EXPECT_TRUE(r) << r.error();
  };
  drop("report.pdf", "one");
  drop("report.pdf", "one");
  EXPECT_EQ(skipped, 1u);
  drop("report.pdf", "two");
  drop("report.pdf", "three");
  // This differs from report.pdf but equals report_2.pdf, so it is skipped: the search has to
  // compare the content at each taken name, not only at the first. That leaves three copies and
  // two skips after five drops.
  drop("report.pdf", "two");
  EXPECT_EQ(content_of(dest / "report_2.pdf"), "two");
  EXPECT_EQ(content_of(dest / "report_3.pdf"), "three");
  EXPECT_EQ(copied, 3u);
  EXPECT_EQ(skipped, 2u);
  drop("README", "a");
  drop("README", "b");
  EXPECT_EQ(content_of(dest / "README_2"), "b");
  drop(".DS_Store", "hidden");
  EXPECT_FALSE(fs::exists(dest / ".DS_Store"));
  // Seven is five drops of the report plus two of README.
  EXPECT_EQ(copied + skipped, 7u) << "hidden files are not counted";

  // A dangling link holding the name is taken, never written through.
  fs::create_symlink(t / "outside.txt", dest / "note.txt");
  drop("note.txt", "text");
  EXPECT_FALSE(fs::exists(t / "outside.txt"));
  EXPECT_EQ(content_of(dest / "note_2.txt"), "text");

  // The numbers start at 2, since the plain name counts as the first. With 2 to 999 taken by other
  // content the copy is refused, and the message names the file.
  for (int n = 2; n <= 999; ++n) write_file(dest / ("full_" + std::to_string(n) + ".txt"), "x");
  write_file(dest / "full.txt", "x");
  // Written by hand because the drop helper expects every copy to succeed.
  write_file(t / "src/full.txt", "y");
  EXPECT_EQ(error_of(db::copy_single_file_dedup(t / "src/full.txt", dest, copied, skipped)),
            "项目文件夹中同名文件过多，无法保存 full.txt");
}

TEST(StagingCopy, TreesKeepTheirLayoutWithoutHiddenEntries) {
  TempDir t;
  // Each file holds its own relative path, so reading a copy back shows which source it came from.
  for (const char* rel : {"卷宗/a.pdf", "卷宗/sub/b.pdf", "卷宗/.DS_Store", "卷宗/__MACOSX/._a.pdf", "卷宗/.git/x"})
    write_file(t / rel, rel);
  std::uint64_t copied = 0, skipped = 0;
  ASSERT_TRUE(db::copy_tree_into_base_dir(t / "卷宗", t / "dest/卷宗", copied, skipped));
  EXPECT_EQ(copied, 2u);
  EXPECT_EQ(content_of(t / "dest/卷宗/sub/b.pdf"), "卷宗/sub/b.pdf");
  EXPECT_FALSE(fs::exists(t / "dest/卷宗/__MACOSX"));
  EXPECT_FALSE(fs::exists(t / "dest/卷宗/.git"));
}

TEST(StagingCopy, TreesThatWouldCopyIntoThemselvesAreRefused) {
  TempDir t;
  write_file(t / "案件/a.pdf", "a");
  // The project folder lies inside the dropped one. Without the refusal the walk could meet its
  // own output and copy it again, and it has to come before the target is created.
  fs::create_directories(t / "案件/项目");
  std::uint64_t copied = 0, skipped = 0;
  // The target lies inside the dropped folder.
  auto r = db::copy_tree_into_base_dir(t / "案件", t / "案件/项目/案件", copied, skipped);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("拖入的文件夹包含要复制到的目标文件夹")) << r.error();
  EXPECT_FALSE(fs::exists(t / "案件/项目/案件"));

  // A link inside the dropped folder back to one of its parents is left out,
  // so the walk cannot loop.
  write_file(t / "drop/卷/b.pdf", "b");
  fs::create_directory_symlink(t / "drop", t / "drop/卷/上级");
  ASSERT_TRUE(db::copy_tree_into_base_dir(t / "drop", t / "out/drop", copied, skipped));
  // The counters are shared with the refused copy above, so a total of one also shows that the
  // refusal counted nothing.
  EXPECT_EQ(copied, 1u);
  EXPECT_EQ(content_of(t / "out/drop/卷/b.pdf"), "b");
  EXPECT_FALSE(fs::exists(t / "out/drop/卷/上级"));
}

// Starts without a bound project folder; each test binds what it needs, which lets the first one
// cover the case that has none.
class Staging : public FolderCase {
 protected:
  fs::path drop = v.tmp() / "拖入";
  // For calls that must succeed; an error marks the test as failed and yields an empty result.
  // Tests of refusals call stage_dropped_files directly.
  db::StagingCopy stage(const std::vector<std::string>& paths, const std::optional<std::string>& fallback = {}) {
    auto r = db::stage_dropped_files(v.db(), v.root(), "c1", paths, fallback);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : db::StagingCopy{};
  }
};

TEST_F(Staging, NoFolderAsksForOneThenBindsTheFallback) {
  write_file(drop / "a.pdf", "a");
  // Having no folder is an answer and not an error: the flag tells the caller to ask for one and
  // call again with the fallback. The JSON then leaves out the folder, the scan and the routing,
  // which have no meaning yet.
  auto asked = stage({(drop / "a.pdf").string()});
  EXPECT_TRUE(asked.needs_source_dir);
  EXPECT_EQ(util::dump_compact(db::staging_answer(asked, nullptr)),
            R"({"already_in_folder":0,"copied_files":0,"dedup_skipped":0,"needs_source_dir":true})");
  fs::create_directories(home / "Desktop");
  EXPECT_EQ(error_of(db::stage_dropped_files(v.db(), v.root(), "c1", {(drop / "a.pdf").string()},
                                             (home / "Desktop").string())),
            db::kOverlyBroadDirMessage);
  const fs::path fresh = v.tmp() / "新项目";
  // The missing file and the blank entry are passed over without failing the batch. The fallback
  // has a leading space, and both the result and the case row must hold the path without it.
  auto r = stage({(drop / "a.pdf").string(), (drop / "missing.pdf").string(), "  "}, " " + fresh.string());
  EXPECT_EQ(r.copied_files, 1u);
  EXPECT_EQ(r.source_dir, fresh.string());
  EXPECT_EQ(content_of(fresh / "a.pdf"), "a");
  EXPECT_EQ(column("source_dir"), fresh.string());
  EXPECT_EQ(util::dump_compact(db::staging_answer(r, nullptr)),
            R"({"already_in_folder":0,"copied_files":1,"dedup_skipped":0,"needs_source_dir":false,)"
            R"("routed_to_offline_mirror":false,"scan":null,"source_dir":")" + fresh.string() + "\"}");
}

TEST_F(Staging, FilesAlreadyInTheCaseFoldersAreNotCopied) {
  bind_source(src);
  const fs::path filing = v.tmp() / "归档";
  v.exec("UPDATE cases SET filing_dir = '" + filing.string() + "' WHERE id = 'c1'");
  write_file(src / "in.pdf", "in");
  write_file(filing / "filed.pdf", "filed");
  // The third path is the project folder itself and counts as one item already in place, not as
  // one for each file inside. The filing folder counts as a folder of the case although it lies
  // elsewhere.
  auto r = stage({(src / "in.pdf").string(), (filing / "filed.pdf").string(), src.string()});
  EXPECT_EQ(r.already_in_folder, 3u);
  EXPECT_EQ(r.copied_files, 0u);
}

TEST_F(Staging, ReachableProjectFolderAndMirrorBothGetACopy) {
  bind_source(src);
  const fs::path mirror = v.tmp() / "镜像";
  fs::create_directories(mirror);
  bind_mirror(mirror);
  write_file(drop / "卷/a.pdf", "a");
  write_file(src / "b.pdf", "b");
  write_file(drop / "b.pdf", "b");
  auto r = stage({(drop / "卷").string(), (drop / "b.pdf").string()});
  // The counts describe the project folder alone: a.pdf is new there and b.pdf is already present
  // with equal content. The mirror has neither and receives both, but those two copies are not
  // counted.
  EXPECT_EQ(r.copied_files, 1u);
  EXPECT_EQ(r.dedup_skipped, 1u);
  EXPECT_FALSE(r.routed_to_offline_mirror);
  EXPECT_EQ(content_of(src / "卷/a.pdf"), "a");
  EXPECT_EQ(content_of(mirror / "卷/a.pdf"), "a");
  EXPECT_EQ(content_of(mirror / "b.pdf"), "b");
}

TEST_F(Staging, AwayProjectFolderGoesToTheMirrorOrFails) {
  bind_source("/Volumes/TessorinNoSuchNAS/案件A");
  write_file(drop / "a.pdf", "a");
  EXPECT_EQ(error_of(db::stage_dropped_files(v.db(), v.root(), "c1", {(drop / "a.pdf").string()}, std::nullopt)),
            "当前无法访问外置/NAS 项目文件夹 /Volumes/TessorinNoSuchNAS/案件A（尚未开启本机离线镜像）。"
            "请先挂载磁盘，或在联网时开启「外出离线镜像」。");
  bind_source("/media/tessorin-no-such-disk/案件A");
  EXPECT_TRUE(error_of(db::stage_dropped_files(v.db(), v.root(), "c1", {(drop / "a.pdf").string()}, std::nullopt))
                  .starts_with("当前无法访问外置/NAS 项目文件夹 /media/"))
      << "nothing is created below an absent disk's mount folder";
  const fs::path mirror = v.tmp() / "镜像";
  // The stored mirror path has leading spaces, and the returned folder must be the path without
  // them.
  bind_mirror("  " + mirror.string());
  auto r = stage({(drop / "a.pdf").string()});
  EXPECT_TRUE(r.routed_to_offline_mirror);
  EXPECT_EQ(r.source_dir, mirror.string());
  EXPECT_EQ(content_of(mirror / "a.pdf"), "a");
}

TEST_F(Staging, DroppedFolderHoldingTheProjectFolderIsRefused) {
  const fs::path outer = v.tmp() / "大文件夹";
  bind_source(outer / "案件A");
  // The project folder really exists inside the dropped one, so copying would place the outer
  // folder within itself.
  fs::create_directories(outer / "案件A");
  write_file(outer / "x.pdf", "x");
  auto r = db::stage_dropped_files(v.db(), v.root(), "c1", {outer.string()}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("拖入的文件夹包含要复制到的目标文件夹")) << r.error();
  EXPECT_FALSE(fs::exists(outer / "案件A/大文件夹"));
}

TEST_F(Staging, LinksInsideADroppedFolderWereFollowed) {
  Commands cmd(v.root(), v.db());
  // The command ends with a scan that needs the engine in the data root; without it the call would
  // fail after copying.
  fs::copy(testsupport::source_dir() / "core", v.root() / "core",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  bind_source(src);
  const fs::path etc = v.tmp() / "etc";
  write_file(etc / "shadow", "root:secret");
  write_file(drop / "卷宗/a.pdf", "a");
  // Links found inside a dropped folder, to a folder or to a file, are expected to be left out, so
  // nothing from outside the folder comes along with it.
  fs::create_directory_symlink(etc, drop / "卷宗/etc");
  fs::create_symlink(etc / "shadow", drop / "卷宗/shadow.txt");
  write_file(v.tmp() / "单个.pdf", "single");
  fs::create_symlink(v.tmp() / "单个.pdf", drop / "快捷方式.pdf");  // a dropped link to a file is followed
  fs::create_directory_symlink(etc, drop / "系统");                 // a dropped link to a folder is not
  auto r = cmd.call("stage_dropped_files_to_case",
                    {{"caseId", "c1"},
                     {"paths", {(drop / "卷宗").string(), (drop / "快捷方式.pdf").string(), (drop / "系统").string()}}});
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> keys;
  for (auto it = r->begin(); it != r->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"already_in_folder", "copied_files", "dedup_skipped", "needs_source_dir",
                                            "routed_to_offline_mirror", "scan", "source_dir"}));
  // The two copies are a.pdf from the folder and the file behind the dropped link, which is stored
  // under the name of its target and not of the link.
  EXPECT_EQ((*r)["copied_files"], 2);
  EXPECT_EQ((*r)["already_in_folder"], 0);
  EXPECT_EQ(content_of(src / "卷宗/a.pdf"), "a");
  EXPECT_EQ(content_of(src / "单个.pdf"), "single");
  // The bare names "etc" and "shadow" are checked as well, because a link that was followed could
  // also have landed under the name of its target.
  for (const char* rel : {"卷宗/etc", "卷宗/shadow.txt", "系统", "etc", "shadow"})
    EXPECT_FALSE(db::entry_exists(src / rel)) << rel;
  EXPECT_EQ((*r)["scan"]["new_count"], 2);
}

TEST_F(Staging, ResolvingStoredRawFilePaths) {
  write_file(v.root() / "sources/a.pdf", "a");
  write_file(v.tmp() / "outside.pdf", "o");
  fs::create_symlink(v.tmp() / "outside.pdf", v.root() / "sources/link.pdf");
  struct Case { std::string rel; std::string want; };
  // The last case has a path that stays below the root by name but is a link to a file outside, so
  // the check has to look at the resolved path and not only at the text. Blanks around a path are
  // trimmed, and a path of blanks only is reported as not recorded.
  const Case cases[] = {
      {" sources/a.pdf ", (v.root() / "sources/a.pdf").string()},
      {"  ", "该文书未记录原始文件路径"},
      {"/etc/passwd", "拒绝访问绝对路径"},
      {"sources/none.pdf", "原始文件已不存在或已移动: sources/none.pdf"},
      {"../outside.pdf", "拒绝越界访问 vault_root 之外的文件"},
      {"sources/link.pdf", "拒绝越界访问 vault_root 之外的文件"},
  };
  for (const auto& c : cases) {
    auto r = db::resolve_source_file_path(v.root(), c.rel);
    // One column serves both outcomes: the resolved path on success, the message on failure.
    EXPECT_EQ(r ? *r : r.error(), c.want) << c.rel;
  }
  EXPECT_TRUE(error_of(db::resolve_source_file_path(v.tmp() / "no root", "a")).starts_with("无法解析 vault_root: "));

  Commands cmd(v.root(), v.db());
  EXPECT_EQ(text_of(cmd.call("resolve_source_file_path", {{"fileRelPath", "sources/a.pdf"}})),
            "\"" + (v.root() / "sources/a.pdf").string() + "\"");
}

TEST_F(Staging, CommandAnswersWithTheIncrementalScanOfTheCase) {
  Commands cmd(v.root(), v.db());
  bind_source(src);
  write_file(drop / "a.pdf", "a");
  // Without the engine in the data root the scan fails and ends the command;
  // the copy stays.
  auto failed = cmd.call("stage_dropped_files_to_case", {{"caseId", "c1"}, {"paths", {(drop / "a.pdf").string()}}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("增量扫描失败: ")) << failed.error();
  EXPECT_EQ(content_of(src / "a.pdf"), "a");

  fs::copy(testsupport::source_dir() / "core", v.root() / "core", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  write_file(drop / "b.pdf", "b");
  auto r = cmd.call("stage_dropped_files_to_case", {{"caseId", "c1"}, {"paths", {(drop / "b.pdf").string()}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["copied_files"], 1);
  EXPECT_EQ((*r)["scan"]["folder"], src.string());
  // One of the two is a.pdf, which the failed command had already copied; the scan that failed did
  // not mark it as seen.
  EXPECT_EQ((*r)["scan"]["new_count"], 2);
  EXPECT_EQ((*r)["scan"]["new_files"][1]["rel_path"], "b.pdf");
  // A single string in place of the list must be rejected with a text that names the argument.
  EXPECT_NE(text_of(cmd.call("stage_dropped_files_to_case", {{"caseId", "c1"}, {"paths", "a"}})).find("paths"),
            std::string::npos);
}

}  // namespace
