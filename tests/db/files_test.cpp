/*
 * Checks file helpers: content digests, a fingerprint made from path, size and modification time,
 * detection of files whose content is still in the cloud, and a byte copy that replaces its
 * target. The tests work on real files in a temporary folder, and the sparse-file part depends on
 * the file system leaving holes unallocated.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "db/files.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using testsupport::TempDir;

constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(FileDigest, WholeFileInLowercaseHex) {
  TempDir dir;
  EXPECT_EQ(db::sha256_file_hex(dir.write("empty", "")), kEmptySha);
  // Larger than one 64 KiB read, so the chunks must join up.
  std::string big(200000, 'x');
  // Lies in the second 64 KiB read (bytes 65536 to 131071), so chunks joined in the wrong order
  // would change the digest.
  big[123456] = 'y';
  auto p = dir.write("big", big);
  EXPECT_EQ(db::sha256_file_hex(p), db::sha256_text_hex(big));
  EXPECT_EQ(db::sha256_file_quick(p), db::sha256_text_hex(big));
  EXPECT_EQ(db::sha256_file_hex(dir / "missing"), std::nullopt);
  EXPECT_EQ(db::sha256_file_hex(dir.path()), std::nullopt);  // a folder cannot be read
}

TEST(FileDigest, MetaFingerprintFollowsSizeAndTimeNotContent) {
  TempDir dir;
  auto p = dir.write("a", "abc");
  const std::string fp = db::meta_fingerprint_for_path(p);
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.substr(0, 5), "meta_");
  EXPECT_EQ(fp, db::meta_fingerprint_for_path(p));
  EXPECT_NE(fp, db::meta_fingerprint_for_path(dir.write("b", "abc")));  // another path
  // Leaves the access time alone and sets the modification time to 1700000000 s and 5 ns, which
  // gives the digits 1700000000000000005 below.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 5}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  const std::string later = db::meta_fingerprint_for_path(p);
  EXPECT_NE(fp, later);
  const std::string text = p.string() + "|3|1700000000000000005";
  // Five characters of prefix and 59 of the digest keep the length of a full SHA-256 hex string,
  // 64.
  EXPECT_EQ(later, "meta_" + db::sha256_text_hex(text).substr(0, 59));
  const auto missing = dir / "missing";
  // A missing file does not fail; its size and time count as 0.
  EXPECT_EQ(db::meta_fingerprint_for_path(missing),
            "meta_" + db::sha256_text_hex(missing.string() + "|0|0").substr(0, 59));
}

TEST(CloudPlaceholder, StubNames) {
  struct Case { std::string name; std::optional<std::string> real; };
  const Case cases[] = {
      {".合同.pdf.icloud", "合同.pdf"}, {".A.ICLOUD", "A"}, {".a.icloud", "a"},
      {".icloud", std::nullopt},       {"..x.icloud", std::nullopt}, {"a.pdf.icloud", std::nullopt},
      {".ab.iclouds", std::nullopt},
  };
  // The name between the leading dot and the suffix must be non-empty and must not itself start
  // with a dot; the suffix matches in either case.
  for (const auto& c : cases) EXPECT_EQ(db::unwrap_icloud_stub_filename(c.name), c.real) << c.name;
}

TEST(CloudPlaceholder, StubBesideMissingFileAndSparseFiles) {
  TempDir dir;
  EXPECT_TRUE(db::is_cloud_placeholder_path(dir / ".合同.pdf.icloud"));  // by name alone
  EXPECT_FALSE(db::is_cloud_placeholder_path(dir / "合同.pdf"));
  dir.write(".合同.pdf.icloud", "stub");
  EXPECT_TRUE(db::is_cloud_placeholder_path(dir / "合同.pdf"));
  dir.write("合同.pdf", "local now");
  EXPECT_FALSE(db::is_cloud_placeholder_path(dir / "合同.pdf"));  // present files are judged by themselves

  auto sparse = [&](const char* name, off_t size) {
    auto p = dir / name;
    std::ofstream(p).close();
    EXPECT_EQ(truncate(p.c_str(), size), 0);
    return p;
  };
  auto small = sparse("small", 3000);
  auto page = sparse("page", 4096);
  struct stat st {};
  ASSERT_EQ(stat(page.c_str(), &st), 0);
  if (st.st_blocks != 0) GTEST_SKIP() << "file system allocates blocks for sparse files";
  // Size decides between the two files without blocks: 3000 bytes is not taken for a placeholder,
  // 4096 is.
  EXPECT_FALSE(db::is_cloud_placeholder_path(small));
  EXPECT_TRUE(db::is_cloud_placeholder_path(page));
  EXPECT_FALSE(db::is_cloud_placeholder_path(dir.write("full", std::string(8192, 'x'))));
}

TEST(SafeCopy, OverwritesAndReportsTheFallbackError) {
  TempDir dir;
  auto from = dir.write("from", "new content");
  auto to = dir.write("to", "an older and longer content");
  auto n = db::safe_copy_file_bytes(from, to);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 11u);
  // The old content was longer (27 bytes), so leftovers would show if the target were not cut.
  EXPECT_EQ(testsupport::read_file(to), "new content");
  auto missing = db::safe_copy_file_bytes(dir / "missing", dir / "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  // A failed copy leaves no empty target behind.
  EXPECT_FALSE(fs::exists(dir / "x"));
  auto no_folder = db::safe_copy_file_bytes(from, dir / "no" / "x");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
