/*
 * Checks that files are replaced as a whole with exact permissions, and that a failed write leaves
 * the old content and no stray temporary file. Each test works in its own temporary folder, and
 * counting the folder's entries is what reveals leftovers.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "util/secret_file.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Keeps the permission and special bits and cuts off the file type, so the result compares
// directly with 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(SecretFile, OwnerOnlyAndReplacedWhole) {
  TempDir dir;
  const auto target = dir / "token.json";
  // The mask belongs to the whole process, so it is restored before the first ASSERT, which could
  // leave the test early.
  const mode_t old_mask = umask(0);  // even a permissive mask gives 0600
  auto first = util::write_secret_file(target, "one\n");
  umask(old_mask);
  ASSERT_TRUE(first);
  EXPECT_EQ(mode_of(target), 0600u);

  fs::permissions(target, fs::perms::all);  // a file widened by hand is narrowed again
  ASSERT_TRUE(util::write_secret_file(target, "two"));
  // The new text is one byte shorter than "one\n", so writing over the old file without truncating
  // it would leave a newline behind.
  EXPECT_EQ(testsupport::read_file(target), "two");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(SecretFile, FailureLeavesTargetAndNoTemporaryFile) {
  TempDir dir;
  // A missing parent folder is not created; the system's own error text is returned.
  auto missing = util::write_secret_file(dir / "nowhere" / "x.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");

  // Renaming over a folder fails after the temporary file was written.
  fs::create_directories(dir / "target" / "child");
  auto over_dir = util::write_secret_file(dir / "target", "x");
  ASSERT_FALSE(over_dir);
  EXPECT_TRUE(fs::is_directory(dir / "target"));
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicFile, GivenModeAndACheckBeforeTheRename) {
  TempDir dir;
  const auto target = dir / "config.json";
  // Under this mask a plain create with 0644 would give 0600.
  const mode_t old_mask = umask(077);  // the mode is set, not masked
  auto written = util::write_file_atomic(target, "one", 0644);
  umask(old_mask);
  ASSERT_TRUE(written);
  EXPECT_EQ(mode_of(target), 0644u);

  // The check's error is passed on as the result, and the target keeps "one".
  auto refused = util::write_file_atomic(target, "two", 0644, [] {
    return std::expected<void, std::string>(std::unexpected(std::string("changed meanwhile")));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "changed meanwhile");
  EXPECT_EQ(testsupport::read_file(target), "one");
  EXPECT_EQ(entries(dir.path()), 1u) << "the temporary file is removed";
}

}  // namespace
