/*
 * Unpacks crafted tar.gz archives and checks what reaches the disk: names that climb out, links,
 * special files, broken data and oversized contents. By default unwanted entries are skipped,
 * while the strict mode fails on them. A successful run replaces the target as a whole, and a
 * failed one must leave the old target as it was. The tests compare complete listings of the
 * folders, so an unexpected file shows up as well as a missing one.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "court_models/extract.h"
#include "support/temp_dir.h"
#include "support/tar_writer.h"

namespace {

namespace fs = std::filesystem;
using testsupport::dir;
using testsupport::fifo;
using testsupport::file;
using testsupport::hardlink;
using testsupport::symlink;
using testsupport::TarEntry;
using testsupport::write_tar_gz;
using testsupport::TempDir;

// Every path under `dir`, links included, as relative text.
std::vector<std::string> tree(const fs::path& dir) {
  // The iterator does not descend into symbolic links to folders, so a link appears as a single
  // entry without the contents it points to.
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(fs::relative(it->path(), dir).string());
  // The order of iteration is unspecified, so the list is sorted to be comparable.
  std::sort(out.begin(), out.end());
  return out;
}

// Uses lstat to see a link itself and not its target. The mask 07777 keeps the permission,
// set-user-ID, set-group-ID and sticky bits and drops the file type.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(ExtractTarGz, HostileEntriesStayInsideAndLoseLinksAndSetuid) {
  TempDir t;
  const fs::path work = t / "work";
  const fs::path outside = t / "outside";
  fs::create_directories(outside);
  t.write("outside/secret.txt", "secret");
  const fs::path archive = t / "hostile.tar.gz";
  // The order matters: "link" precedes the file stored through it, which would land in the outside
  // folder if the link had been made. "hard_inside" points within the archive and must be skipped
  // all the same.
  write_tar_gz(archive, {
      file("../escape.txt", "up"),
      file("a/../../escape2.txt", "up"),
      file((outside / "absolute.txt").string(), "abs"),
      symlink("link", outside.string()),
      file("link/through.txt", "through"),
      hardlink("hard", (outside / "secret.txt").string()),
      hardlink("hard_inside", "bin/llama-server"),
      fifo("pipe"),
      dir("bin"),
      file("bin/llama-server", "#!/bin/sh\n", 0755),
      file("bin/suid", "x", 04755),
      file("./models/ok.txt", "ok"),
  });
  const fs::path target = work / "llama_v1";
  auto r = court_models::extract_tar_gz_to_dir(archive, target);
  ASSERT_TRUE(r) << r.error();

  EXPECT_EQ(tree(outside), (std::vector<std::string>{"secret.txt"}));
  // The full listing also shows that the hard links and the pipe were left out. "link" is there as
  // an ordinary folder, made for the file below it.
  EXPECT_EQ(tree(t.path() / "work"), (std::vector<std::string>{"llama_v1", "llama_v1/bin", "llama_v1/bin/llama-server",
                                                                "llama_v1/bin/suid", "llama_v1/link",
                                                                "llama_v1/link/through.txt", "llama_v1/models",
                                                                "llama_v1/models/ok.txt"}));
  // Taken from the target, both names lead into the work folder, which the listing above covers;
  // these lines look one level higher.
  EXPECT_FALSE(fs::exists(t / "escape.txt"));
  EXPECT_FALSE(fs::exists(t / "escape2.txt"));
  EXPECT_FALSE(fs::is_symlink(target / "link")) << "a link entry is never made";
  EXPECT_EQ(testsupport::read_file(target / "link/through.txt"), "through");
  EXPECT_EQ(testsupport::read_file(outside / "secret.txt"), "secret");
  EXPECT_EQ(mode_of(target / "bin/llama-server") & 0100, 0100u) << "executable kept";
  // The mask 07000 covers the set-group-ID and sticky bits as well.
  EXPECT_EQ(mode_of(target / "bin/suid") & 07000, 0u) << "no set-user-ID";
  EXPECT_FALSE(fs::exists(work / "llama_v1.extract_tmp"));
}

TEST(ExtractTarGz, StrictModeFailsOnEveryEntryItWouldSkip) {
  TempDir t;
  // Each of these follows a good entry in its archive, so the failure comes after unpacking has
  // begun and must still leave no target behind.
  const TarEntry hostile[] = {file("../x", "up"), file("/abs.txt", "abs"), symlink("link", "/etc"),
                              hardlink("hard", "ok.txt"), fifo("pipe")};
  for (const auto& entry : hostile) {
    SCOPED_TRACE(entry.name);
    write_tar_gz(t / "h.tar.gz", {file("ok.txt", "ok"), entry});
    auto r = court_models::extract_tar_gz_to_dir(t / "h.tar.gz", t / "out", {.refuse_skipped = true});
    ASSERT_FALSE(r);
    // The message quotes the name as stored in the archive, such as "../x", not a resolved path.
    EXPECT_EQ(r.error(), "解压引擎包失败: 压缩包含有不允许的条目: " + entry.name);
    EXPECT_FALSE(fs::exists(t / "out"));
    EXPECT_FALSE(fs::exists(t / "x"));
  }
  // The counterpart: folders and regular files pass in strict mode, so the failures above come
  // from the hostile entry.
  write_tar_gz(t / "clean.tar.gz", {dir("d"), file("d/ok.txt", "ok")});
  EXPECT_TRUE(court_models::extract_tar_gz_to_dir(t / "clean.tar.gz", t / "out", {.refuse_skipped = true}));
}

TEST(ExtractTarGz, ReplacesTheTargetAndKeepsModificationTimes) {
  TempDir t;
  t.write("models/acoustic_v2/stale.txt", "old");
  write_tar_gz(t / "a.tar.gz", {file("fresh.txt", "new")});
  ASSERT_TRUE(court_models::extract_tar_gz_to_dir(t / "a.tar.gz", t / "models/acoustic_v2"));
  // The stale file is gone, so the target is replaced and not merged with the new contents.
  EXPECT_EQ(tree(t / "models/acoustic_v2"), (std::vector<std::string>{"fresh.txt"}));
  struct stat st{};
  ASSERT_EQ(::stat((t / "models/acoustic_v2/fresh.txt").c_str(), &st), 0);
  // The time stored with the entry, not the moment of unpacking.
  EXPECT_EQ(st.st_mtime, 1700000000);
}

TEST(ExtractTarGz, LimitsAndBrokenArchivesFailAndLeaveTheTargetAlone) {
  TempDir t;
  std::vector<TarEntry> many;
  // Runs up to and including 10000 and so makes 10,001 entries, one more than the limit.
  for (int i = 0; i <= 10000; ++i) many.push_back(file("f" + std::to_string(i), ""));
  write_tar_gz(t / "many.tar.gz", many);
  // 5000 equal letters compress to far less than 4096 bytes, so the limit has to be applied to the
  // unpacked data.
  write_tar_gz(t / "big.tar.gz", {file("big.bin", std::string(5000, 'b'))});
  t.write("garbage.tar.gz", "not an archive at all");
  t.write("target/keep.txt", "kept");

  struct Case {
    const char* archive;
    court_models::ExtractLimits limits;
    std::string message_start;
  };
  // The first two archives open normally and fail while being unpacked; the last two already fail
  // on opening, hence the different beginnings of their messages.
  const Case cases[] = {
      {"many.tar.gz", {}, "解压引擎包失败: 压缩包条目超过上限 10000 个"},
      {"big.tar.gz", {.max_bytes = 4096}, "解压引擎包失败: 解压后的数据超过上限 4096 bytes"},
      {"garbage.tar.gz", {}, "打开压缩包失败 (" + (t / "garbage.tar.gz").string() + "): Unrecognized archive format"},
      {"missing.tar.gz", {}, "打开压缩包失败 (" + (t / "missing.tar.gz").string() + "): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    auto r = court_models::extract_tar_gz_to_dir(t / c.archive, t / "target", c.limits);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.message_start)) << r.error();
    EXPECT_EQ(testsupport::read_file(t / "target/keep.txt"), "kept");
  }
}

// A download cut anywhere: unpacking fails or succeeds, never writes outside.
TEST(ExtractTarGz, TruncatedAtEveryByte) {
  TempDir t;
  write_tar_gz(t / "whole.tar.gz", {dir("bin"), file("bin/llama-server", std::string(3000, 'x'), 0755),
                                    file("models/tokens.txt", "tokens")});
  const std::string whole = testsupport::read_file(t / "whole.tar.gz");
  // Starts with an empty file and stops one byte short of the whole archive, so the intact one is
  // never used.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    t.write("cut.tar.gz", whole.substr(0, n));
    auto r = court_models::extract_tar_gz_to_dir(t / "cut.tar.gz", t / "out/target");
    // Success is allowed, as a cut near the end may lose no file data; the target must then exist
    // as a folder.
    if (r) {
      EXPECT_TRUE(fs::is_directory(t / "out/target")) << n;
    }
    // The prefix also admits a working folder beside the target whose name begins with the
    // target's own.
    for (const auto& name : tree(t / "out"))
      EXPECT_TRUE(name.starts_with("target")) << n << ": " << name;
  }
}

}  // namespace
