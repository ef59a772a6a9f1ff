/*
 * Checks, on real temporary folders, how a tree is listed as relative path, size and modification
 * time, how such a listing is saved as a baseline and read back, how one file is copied with its
 * time, and how a free name is found for a conflict copy. The listing and the baseline share the
 * type FileStatsMap, so a saved map can be compared directly with the loaded one. Every test
 * builds its own TempDir, so none depends on the order in which they run.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "db/mirror_scan.h"
#include "folders/folders_fixture.h"

namespace {

namespace fs = std::filesystem;
using folderstest::mtime_of;
using folderstest::write_file;
using testsupport::TempDir;

TEST(MirrorScan, RecordsOnlyTheFilesAMirrorCarries) {
  TempDir t;
  const fs::path r = t / "root";
  // These names come close to the excluded ones below and must still be listed: "Work" differs
  // from "work" only in case, "pages" lacks the underscore of "_pages", and a lone "~" is not a
  // "~$" name.
  for (const char* rel : {"a.pdf", "卷一/b.pdf", "Work/c.pdf", "pages/d.pdf", "~", "sub/deeper/e.txt"})
    write_file(r / rel, "x", 1700000000);
  for (const char* rel : {"work/x.pdf", "_pages/p.png", ".git/config", "__pycache__/m.pyc", "泰索林交付/y.docx",
                          "_分类工作/z.pdf", ".DS_Store", "Thumbs.db", "~$合同.docx", "~$x", ".hidden.pdf",
                          ".hiddendir/f.pdf", ".ts_mirror_baseline.json", "sub/.DS_Store"})
    write_file(r / rel, "x");
  // A hidden name ending in .icloud is left out of the listing like other dotfiles, but it must
  // also raise the cloud counter.
  write_file(r / ".合同.pdf.icloud", "stub");
  // On a POSIX file system a backslash is an ordinary character, so this is one file in the root;
  // its key is still expected with forward slashes.
  write_file(r / "name\\with\\backslash.txt", "abc", 1700000005);
  // Links must neither be listed nor entered; following linkdir would record b.pdf a second time
  // under another key.
  fs::create_symlink(r / "a.pdf", r / "link.pdf");
  fs::create_directory_symlink(r / "卷一", r / "linkdir");
  // A file of a page or more with no blocks is a cloud drive's placeholder;
  // one byte less is an ordinary (sparse) file.
  for (auto [name, size] : {std::pair{"cloud.bin", 4096}, std::pair{"small.bin", 4095}}) {
    const fs::path p = r / name;
    std::ofstream(p).close();
    // Growing an empty file with truncate writes no data, so no blocks are allocated for it.
    ASSERT_EQ(::truncate(p.c_str(), size), 0);
  }

  db::FileStatsMap stats;
  std::uint64_t cloud = 0;
  db::collect_mirror_tree_stats(r, r, stats, cloud);
  std::vector<std::string> keys;
  for (const auto& [k, v] : stats) keys.push_back(k);
  // The keys come in byte order: "W" sorts before "a", and "~" before the Chinese names, whose
  // UTF-8 bytes are all above ASCII.
  const std::vector<std::string> want = {"Work/c.pdf", "a.pdf", "name/with/backslash.txt", "pages/d.pdf",
                                         "small.bin", "sub/deeper/e.txt", "~", "卷一/b.pdf"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(cloud, 2u) << "the iCloud stub and the block-less file";
  EXPECT_EQ(stats["name/with/backslash.txt"], (db::FileStat{3, 1700000005}));
  EXPECT_EQ(stats["small.bin"].size, 4095u);

  db::FileStatsMap part;
  db::collect_mirror_tree_stats(r, r / "sub", part, cloud);
  ASSERT_EQ(part.size(), 1u);
  EXPECT_EQ(part.begin()->first, "sub/deeper/e.txt") << "keys stay relative to the root";
  // A folder that does not exist adds nothing, and the entry from the call before stays in the
  // map.
  db::collect_mirror_tree_stats(r, t / "missing", part, cloud);
  EXPECT_EQ(part.size(), 1u);
}

TEST(MirrorBaseline, ReadsOnlyTheExpectedShape) {
  TempDir t;
  struct Case { std::string text; std::size_t entries; };
  // Anything malformed must load as an empty map, not as an error. An unknown extra key is
  // tolerated, but a repeated "files" key is not, although its second value is valid.
  // "started_in_mirror" may be absent; with the wrong type it also discards the valid "files"
  // entry beside it, so 1 becomes 0.
  const Case cases[] = {
      {R"({"files": {"a.pdf": [3, 1700000000], "卷一/b.pdf": [0, 0]}})", 2},
      {R"({"files": {"a.pdf": [3, 1700000000]}, "other": 1})", 1},
      {R"({"other": 1})", 0},
      {R"({"files": {"a.pdf": [3, -1]}})", 0},
      {R"({"files": {"a.pdf": [3, 1.5]}})", 0},
      {R"({"files": {"a.pdf": [3]}})", 0},
      {R"({"files": {"a.pdf": [3, 4, 5]}})", 0},
      {R"({"files": {"a.pdf": "3"}})", 0},
      {R"({"files": [], "x": 1})", 0},
      {R"({"files": {}, "files": {"a.pdf": [1, 2]}})", 0},
      {R"({"files": {"a.pdf": [3, 1]}} x)", 0},
      {"{\"files\": {\"a\xff\": [3, 1]}}", 0},
      {"[]", 0},
      {"", 0},
      {R"({"files": {"a.pdf": [3, 1]}, "started_in_mirror": ["a.pdf", "gone.pdf"]})", 1},
      {R"({"files": {"a.pdf": [3, 1]}, "started_in_mirror": "a.pdf"})", 0},
      {R"({"files": {"a.pdf": [3, 1]}, "started_in_mirror": [1]})", 0},
  };
  for (const auto& c : cases) {
    write_file(t / db::kMirrorBaselineName, c.text);
    EXPECT_EQ(db::load_mirror_baseline(t.path()).size(), c.entries) << c.text;
  }
  fs::remove(t / db::kMirrorBaselineName);
  EXPECT_TRUE(db::load_mirror_baseline(t.path()).empty());
}

TEST(MirrorBaseline, WrittenPrettyAndReadBack) {
  TempDir t;
  // The second size is the largest 64-bit unsigned value, which would not survive a detour through
  // a signed integer or a double.
  const db::FileStatsMap files = {{"a.pdf", {3, 1700000000}}, {"卷一/b.pdf", {18446744073709551615u, 0}}};
  db::save_mirror_baseline(t.path(), files);
  const std::string text = folderstest::content_of(t / db::kMirrorBaselineName);
  EXPECT_EQ(text,
            "{\n  \"files\": {\n    \"a.pdf\": [\n      3,\n      1700000000\n    ],\n    \"卷一/b.pdf\": [\n"
            "      18446744073709551615,\n      0\n    ]\n  }\n}");
  EXPECT_EQ(db::load_mirror_baseline(t.path()), files);
  db::save_mirror_baseline(t / "missing", files);  // ignored
}

TEST(MirrorCopy, KeepsTheModificationTimeAndCreatesFolders) {
  TempDir t;
  write_file(t / "a.pdf", "content", 1600000000);
  // The old content has 16 bytes and the new one 7, so a copy that failed to truncate the target
  // would leave a tail behind.
  write_file(t / "out/old.pdf", "older and longer");
  auto n = db::copy_preserving_mtime(t / "a.pdf", t / "new/deep/a.pdf");
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 7u);
  EXPECT_EQ(mtime_of(t / "new/deep/a.pdf"), 1600000000);
  ASSERT_TRUE(db::copy_preserving_mtime(t / "a.pdf", t / "out/old.pdf"));
  EXPECT_EQ(folderstest::content_of(t / "out/old.pdf"), "content");

  auto missing = db::copy_preserving_mtime(t / "nope.pdf", t / "x.pdf");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("复制文件失败 " + (t / "nope.pdf").string() + " -> ")) << missing.error();
  // A regular file stands where the parent folder is needed, so the failure comes from creating
  // the folder, and the message names that folder.
  write_file(t / "blocker", "a file where a folder should be");
  auto blocked = db::copy_preserving_mtime(t / "a.pdf", t / "blocker/a.pdf");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("创建目标子目录失败 " + (t / "blocker").string() + ": ")) << blocked.error();
}

TEST(MirrorCopy, ConflictNames) {
  TempDir t;
  const fs::path dir = t / "卷一";
  fs::create_directories(dir);
  const std::string label = "本机离线保留";
  // The call only chooses a name and creates nothing; the next call gets "_1" because the test
  // itself writes the first choice in between.
  EXPECT_EQ(db::unique_conflict_path(dir / "合同.pdf", label), dir / "合同_本机离线保留.pdf");
  write_file(dir / "合同_本机离线保留.pdf", "x");
  EXPECT_EQ(db::unique_conflict_path(dir / "合同.pdf", label), dir / "合同_本机离线保留_1.pdf");
  EXPECT_EQ(db::unique_conflict_path(dir / "archive.tar.gz", label), dir / "archive.tar_本机离线保留.gz");
  EXPECT_EQ(db::unique_conflict_path(dir / "README", label), dir / "README_本机离线保留");
  EXPECT_EQ(db::unique_conflict_path("合同.pdf", "外出新增"), fs::path("./合同_外出新增.pdf"));
  // With the plain conflict name and the numbers 1 to 999 all taken, the search gives up numbering
  // and falls back to a ".bak" name.
  for (int n = 1; n <= 999; ++n) write_file(dir / ("合同_本机离线保留_" + std::to_string(n) + ".pdf"), "x");
  EXPECT_EQ(db::unique_conflict_path(dir / "合同.pdf", label), dir / "合同.本机离线保留.bak");
}

}  // namespace
