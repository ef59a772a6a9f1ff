/*
 * Tests moving a case to a new project folder: missing files are copied there, the case is bound
 * to it, and stored paths are rewritten where that is justified. Nothing is removed from the old
 * folder, and a file already present in the new one is never replaced. A raw file's path follows
 * only if the file at the new place proves to be the same one, by digest or by comparison with the
 * old file. When the project folder is unreachable, the mirror takes its place as the source.
 */
#include <gtest/gtest.h>

#include "db/files.h"
#include "db/relocation.h"
#include "folders/folders_fixture.h"

namespace {

namespace fs = std::filesystem;
using dbtest::error_of;
using folderstest::content_of;
using folderstest::FolderCase;
using folderstest::mtime_of;
using folderstest::write_file;

class Relocation : public FolderCase {
 protected:
  // SetUp does not create this folder, so tests that write nothing into it first also cover a
  // target that does not exist yet.
  fs::path dest = v.tmp() / "新盘/案件A";
  void SetUp() override {
    FolderCase::SetUp();
    bind_source(src);
    write_file(src / "合同.pdf", "contract", 1600000000);
    write_file(src / "卷一/证据.pdf", "evidence", 1600000100);
    write_file(src / ".hidden", "left out");
    write_file(src / "big.bin", "");
    fs::resize_file(src / "big.bin", 8192);  // no blocks: a cloud placeholder
  }
  // On an error the test is marked as failed and continues with an empty JSON value.
  util::OrderedJson relocate(const fs::path& to) {
    auto r = db::relocate_case_source_dir(v.db(), v.root(), "c1", to.string());
    EXPECT_TRUE(r) << r.error();
    return r ? *r : util::OrderedJson();
  }
};

TEST_F(Relocation, CopiesWhatIsMissingAndBindsTheNewFolder) {
  // The name is taken by other content, so of the project's files only the evidence is copied,
  // which gives one file and 8 bytes.
  write_file(dest / "合同.pdf", "already there, kept");
  auto r = relocate(dest);
  EXPECT_EQ(r["copied_files"], 1);
  EXPECT_EQ(r["copied_bytes"], 8);
  EXPECT_EQ(r["skipped_cloud_only"], 1);
  EXPECT_EQ(r["new_source_dir"], dest.string());
  EXPECT_EQ(r["case_summary"]["source_dir"], dest.string());
  EXPECT_EQ(content_of(dest / "合同.pdf"), "already there, kept");
  EXPECT_EQ(mtime_of(dest / "卷一/证据.pdf"), 1600000100);
  EXPECT_FALSE(fs::exists(dest / ".hidden"));
  EXPECT_TRUE(fs::exists(src / "合同.pdf")) << "nothing is moved away";
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"case_summary", "copied_bytes", "copied_files", "kept_different_files",
                                            "new_source_dir", "skipped_cloud_only"}));
}

TEST_F(Relocation, RawFilesFollowOnlyToTheFileThatWasIngested) {
  write_file(dest / "合同.pdf", "a different contract");
  // Only "same" has a file with its digest at the new place. For "differs" another contract is
  // already there, and for "missing" there is no file at all. "inside" is a relative path and not
  // in the project folder. "climbs" carries a matching digest but has ".." in its path, and such a
  // path is left as it was stored.
  add_raw_file("same", (src / "卷一/证据.pdf").string(), db::sha256_text_hex("evidence"), 8);
  add_raw_file("differs", (src / "合同.pdf").string(), db::sha256_text_hex("contract"), 8);
  add_raw_file("missing", (src / "没有.pdf").string(), db::sha256_text_hex("x"), 1);
  add_raw_file("inside", "sources/a.pdf", db::sha256_text_hex("x"), 1);
  add_raw_file("climbs", (src / "../案件A/卷一/证据.pdf").string(), db::sha256_text_hex("evidence"), 8);
  auto r = relocate(dest);
  EXPECT_EQ(raw_path("same"), (dest / "卷一/证据.pdf").string());
  EXPECT_EQ(raw_path("differs"), (src / "合同.pdf").string());
  EXPECT_EQ(raw_path("missing"), (src / "没有.pdf").string());
  EXPECT_EQ(raw_path("inside"), "sources/a.pdf");
  EXPECT_EQ(raw_path("climbs"), (src / "../案件A/卷一/证据.pdf").string());
  EXPECT_EQ(r["kept_different_files"], util::OrderedJson::array({(dest / "合同.pdf").string()}));
}

TEST_F(Relocation, FingerprintsWithoutADigestCompareWithTheOldFile) {
  write_file(dest / "合同.pdf", "contracX");  // same size, other content
  // These fingerprints are built from metadata and say nothing about content, so the new file can
  // only be checked against the old one, which must still be readable. The first pair has equal
  // sizes and differs in the last byte, so a comparison of sizes would wrongly let the path
  // follow.
  add_raw_file("meta", (src / "合同.pdf").string(), db::meta_fingerprint_for_path(src / "合同.pdf"), 8);
  add_raw_file("meta2", (src / "卷一/证据.pdf").string(), db::meta_fingerprint_for_path(src / "卷一/证据.pdf"), 0);
  relocate(dest);
  EXPECT_EQ(raw_path("meta"), (src / "合同.pdf").string());
  EXPECT_EQ(raw_path("meta2"), (dest / "卷一/证据.pdf").string());
}

TEST_F(Relocation, FilingFolderFollowsWhenItLayInsideTheOldFolder) {
  write_file(src / "out/归档.pdf", "x");
  // under_new: the expected filing folder relative to the new folder; none
  // when the filing folder stays as it was.
  struct Case { fs::path filing; std::optional<std::string> under_new; };
  // The third folder has a path inside the old one but was never created, so the new folder has no
  // counterpart and the stored path stays.
  const Case cases[] = {
      {src, ""},
      {src / "out", "out"},
      {src / "没有的目录", std::nullopt},
      {v.tmp() / "别处", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The previous round bound the case to its own target, so the old folder has to be bound
    // again, and each round gets a fresh target such as "案件A1" or "案件A2".
    bind_source(src);
    v.exec("UPDATE cases SET filing_dir = '" + c.filing.string() + "' WHERE id = 'c1'");
    const fs::path to = dest.string() + std::to_string(++n);
    relocate(to);
    // Appending an empty path would add a trailing separator and break the string comparison, so
    // the empty case uses the target itself.
    const fs::path want = c.under_new ? (c.under_new->empty() ? to : to / *c.under_new) : c.filing;
    EXPECT_EQ(column("filing_dir"), want.string()) << c.filing;
  }
}

TEST_F(Relocation, FromTheMirrorWhenTheProjectFolderIsAway) {
  const fs::path mirror = v.tmp() / "镜像";
  write_file(mirror / "离线.pdf", "from the mirror", 1600000200);
  bind_source("/Volumes/TessorinNoSuchNAS/案件A");
  bind_mirror(mirror);
  add_raw_file("m", (mirror / "离线.pdf").string(), db::sha256_text_hex("from the mirror"), 15);
  // This row names the unreachable project folder, yet it follows too, because the file copied
  // from the mirror has the same relative path and digest.
  add_raw_file("nas", "/Volumes/TessorinNoSuchNAS/案件A/离线.pdf", db::sha256_text_hex("from the mirror"), 15);
  auto r = relocate(dest);
  EXPECT_EQ(r["copied_files"], 1);
  EXPECT_EQ(content_of(dest / "离线.pdf"), "from the mirror");
  EXPECT_EQ(raw_path("m"), (dest / "离线.pdf").string());
  EXPECT_EQ(raw_path("nas"), (dest / "离线.pdf").string());
  EXPECT_EQ(column("local_mirror_dir"), mirror.string()) << "the mirror binding is not changed";
  // The relocation above bound the case to the new folder. The project folder must be away again
  // for the mirror to act as the old folder, whose inside is then refused as a target.
  bind_source("/Volumes/TessorinNoSuchNAS/案件A");
  EXPECT_EQ(error_of(db::relocate_case_source_dir(v.db(), v.root(), "c1", (mirror / "sub").string())),
            "新的项目文件夹不能嵌套在旧项目文件夹内部（或包含旧文件夹），请选择并列或独立的新目录。");
}

TEST_F(Relocation, Refusals) {
  const std::string broad = "请勿直接将整个「桌面」「下载」或系统公共目录选为项目文件夹，请选择或新建案件专属文件夹。";
  const std::string nested = "新的项目文件夹不能嵌套在旧项目文件夹内部（或包含旧文件夹），请选择并列或独立的新目录。";
  write_file(v.tmp() / "a file", "x");
  fs::create_directories(home / "Desktop");
  struct Case { std::string to; std::string message; };
  // The entry with the slash and spaces must still be recognised as the current folder. The last
  // two cover nesting in both directions, a target inside the old folder and one that contains it.
  const Case cases[] = {
      {"  ", "请选择新的目标项目文件夹。"},
      {(home / "Desktop").string(), broad},
      {(v.tmp() / "a file").string(), "目标路径不是有效文件夹: " + (v.tmp() / "a file").string()},
      {" " + src.string() + "/ ", "所选目标文件夹与当前项目文件夹相同，无需迁移。"},
      {(src / "内部").string(), nested},
      {src.parent_path().string(), nested},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(db::relocate_case_source_dir(v.db(), v.root(), "c1", c.to)), c.message) << c.to;
  // Checked after all the refusals, so a single one that had changed the binding would show.
  EXPECT_EQ(column("source_dir"), src.string());
  EXPECT_TRUE(error_of(db::relocate_case_source_dir(v.db(), v.root(), "nope", dest.string()))
                  .starts_with("查询案件目录失败: "));
}

}  // namespace
