// Fingerprints with their cache, and the evidence kinds of file names.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "db/files.h"
#include "sidecar/evidence_kinds.h"
#include "sidecar/fingerprint.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
// SHA-256 of zero bytes, written out so that the first check does not depend on another hash
// function of the program.
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Sets access and modification time to a whole second with zero nanoseconds, so that two calls
// with the same value give identical times.
void set_mtime(const fs::path& p, long sec) {
  struct timespec t[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
}

TEST(Fingerprint, CachedDigestFollowsSizeAndTime) {
  testsupport::TempDir d;
  auto empty = d.write("empty.bin", "");
  EXPECT_EQ(sidecar::sha256_file_lower(empty), kEmptyDigest);
  // A missing file gives no digest, which differs from the digest of an empty one.
  EXPECT_EQ(sidecar::sha256_file_lower(d.path() / "missing"), std::nullopt);

  auto f = d.write("f.txt", "one");
  // Writing stamps the current time, so a fixed one is set after each write to control what the
  // cache compares.
  set_mtime(f, 1'700'000'000);
  EXPECT_EQ(sidecar::sha256_file_lower(f), db::sha256_text_hex("one"));
  // Same size and time: the remembered digest answers, whatever the content.
  std::ofstream(f) << "two";
  // "one" and "two" are both 3 bytes long, so with the time put back nothing but the content
  // differs. The temporary stream is closed at the end of its statement; closing it later could
  // change the time again.
  set_mtime(f, 1'700'000'000);
  EXPECT_EQ(sidecar::sha256_file_lower(f), db::sha256_text_hex("one"));
  // One second more is enough to miss the remembered entry and read the file anew.
  set_mtime(f, 1'700'000'001);
  EXPECT_EQ(sidecar::sha256_file_lower(f), db::sha256_text_hex("two"));

  // A time of 0 (unknown or before the epoch) is never remembered.
  auto old = d.write("old.txt", "abc");
  set_mtime(old, 0);
  EXPECT_EQ(sidecar::sha256_file_lower(old), db::sha256_text_hex("abc"));
  std::ofstream(old) << "xyz";
  // Again 3 bytes and the same time, but here the new content must show, since nothing was stored
  // for time 0.
  set_mtime(old, 0);
  EXPECT_EQ(sidecar::sha256_file_lower(old), db::sha256_text_hex("xyz"));
}

// The cache is shared by the whole process and may already hold entries of earlier tests, so the
// loop watches its size instead of counting its own calls.
TEST(Fingerprint, CacheIsEmptiedPastEightThousandEntries) {
  testsupport::TempDir d;
  auto f = d.write("f.txt", "x");
  // Each modification time is a key of its own.
  for (long i = 1; sidecar::stat_hash_cache_size() < 8001; ++i) {
    set_mtime(f, 1'000'000'000 + i);
    ASSERT_TRUE(sidecar::sha256_file_lower(f));
    // Ends the test if the cache stops growing before 8001 entries; the loop would otherwise run
    // forever.
    ASSERT_LT(i, 20000);
  }
  // Earlier than every time used in the loop, so this lookup is a miss. Storing it finds 8001
  // entries, past the limit, empties the cache and leaves the new entry alone: size 1.
  set_mtime(f, 999'000'000);
  ASSERT_TRUE(sidecar::sha256_file_lower(f));
  EXPECT_EQ(sidecar::stat_hash_cache_size(), 1u);
}

TEST(EvidenceKinds, SupportedExtensionsAndNames) {
  testsupport::TempDir d;
  struct Case {
    const char* name;
    std::optional<std::string> ext;
  };
  // The answer is the last extension in lower case, so bundle.tar.gz is judged by "gz". An empty
  // second value means not supported, as for hidden names and names with no text after the dot.
  const Case cases[] = {{"Report.PDF", "pdf"}, {"scan.TIFF", "tiff"}, {"合同.docx", "docx"}, {"book.xls", "xls"},
                        {"clip.M4V", "m4v"},   {"page.png", "png"},   {".hidden.pdf", {}},  {"notes.", {}},
                        {"README", {}},        {"bundle.tar.gz", {}}, {"old.doc", {}},      {"data.zip", {}}};
  for (const auto& c : cases) {
    auto p = d.write(c.name, "x");
    EXPECT_EQ(sidecar::is_supported_evidence_file(p), c.ext) << c.name;
  }
  EXPECT_EQ(sidecar::is_supported_evidence_file(d.path() / "missing.pdf"), std::nullopt);
  // A folder with a fitting name is refused: the path must be a file.
  fs::create_directories(d.path() / "folder.pdf");
  EXPECT_EQ(sidecar::is_supported_evidence_file(d.path() / "folder.pdf"), std::nullopt);
  // A cloud stub is a placeholder but not itself evidence; the path it stands for is.
  d.write(".合同.pdf.icloud", "stub");
  EXPECT_EQ(sidecar::is_supported_evidence_file(d.path() / ".合同.pdf.icloud"), std::nullopt);
  // No 合同.pdf was written here; the stub beside it makes the path count, unlike missing.pdf above.
  EXPECT_EQ(sidecar::is_supported_evidence_file(d.path() / "合同.pdf"), "pdf");
}

TEST(EvidenceKinds, MediaAndOfficeByNameOnly) {
  struct Case {
    const char* name;
    bool media, office;
  };
  // .mp3 is a hidden name without an extension, and the last row has a byte that is not valid
  // UTF-8, which must give a plain no.
  const Case cases[] = {{"clip.M4V", true, false},  {"a.webm", true, false},  {"a.FLAC", true, false},
                        {"data.JSON", false, true}, {"b.Markdown", false, true}, {"c.xls", false, true},
                        {"page.png", false, false}, {"x.doc", false, false},  {"README", false, false},
                        {".mp3", false, false},     {"x.\xff", false, false}};
  for (const auto& c : cases) {
    // The files do not exist under this folder, so the answers can come from the name alone.
    EXPECT_EQ(sidecar::is_media_file(fs::path("/nowhere") / c.name), c.media) << c.name;
    EXPECT_EQ(sidecar::is_office_file(fs::path("/nowhere") / c.name), c.office) << c.name;
  }
  // A trailing dot gives an empty extension, while a leading dot gives none at all; callers can
  // tell the two apart.
  EXPECT_EQ(sidecar::lower_extension("/a/notes."), "");
  EXPECT_EQ(sidecar::lower_extension("/a/.profile"), std::nullopt);
}

}  // namespace
