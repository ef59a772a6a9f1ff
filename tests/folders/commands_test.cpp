#include <gtest/gtest.h>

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
  auto synced = cmd.call("sync_case_offline_mirror", {{"caseId", "c1"}, {"customMirrorDir", " " + mirror.string()}});
  ASSERT_TRUE(synced) << synced.error();
  EXPECT_EQ((*synced)["copied_files"], 1);
  EXPECT_EQ((*synced)["status"]["local_mirror_dir"], mirror.string());
  EXPECT_EQ(content_of(mirror / "合同.pdf"), "contract");

  write_file(mirror / "新.pdf", "new away", 1700000300);
  auto status = cmd.call("get_case_mirror_status", {{"caseId", "c1"}});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["unsynced_local_files"], 1);
  EXPECT_TRUE(text_of(cmd.call("release_case_offline_mirror", {{"caseId", "c1"}})).starts_with("检测到本机离线镜像中有 1 份"));

  auto back = cmd.call("sync_mirror_back_to_source", {{"caseId", "c1"}});
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ((*back)["pushed_to_source"], 1);
  auto released = cmd.call("release_case_offline_mirror", {{"caseId", "c1"}});
  ASSERT_TRUE(released) << released.error();
  EXPECT_TRUE((*released)["local_mirror_dir"].is_null());
  EXPECT_FALSE(fs::exists(mirror));
}

TEST_F(FolderCommands, RelocationThroughTheDispatcher) {
  Commands cmd(v.root(), v.db());
  bind_source(src);
  write_file(src / "a.pdf", "a");
  const fs::path dest = v.tmp() / "新位置";
  auto moved = cmd.call("relocate_case_source_dir", {{"caseId", "c1"}, {"newSourceDir", dest.string()}});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(util::dump_compact((*moved)["new_source_dir"]), "\"" + dest.string() + "\"");
  EXPECT_EQ(content_of(dest / "a.pdf"), "a");
  EXPECT_NE(text_of(cmd.call("relocate_case_source_dir", {{"caseId", "c1"}})).find("newSourceDir"), std::string::npos);
}

}  // namespace
