// The ignore list of a case and the lookups of the candidate scan.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "cases/cases_fixture.h"
#include "db/files.h"
#include "db/ignored_files.h"

namespace {

namespace fs = std::filesystem;
using casetest::CaseVault;
using casetest::Commands;
using casetest::text_of;
using db::IgnoreFileInput;

// Keeps the order of the list, which the test of the sort order relies on.
std::vector<std::string> hashes(const std::vector<db::IgnoredFileEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.file_hash);
  return out;
}

TEST(IgnoreList, FingerprintsNamesAndReplacement) {
  CaseVault v;
  v.add_case("c1");
  auto file = v.tmp().write("docs/合同.pdf", "content");
  std::vector<IgnoreFileInput> items = {
      {"", "only a name", ""},                                // no hash, no path: skipped
      {"  ABCDEF  ", "  大写  ", ""},                          // stored trimmed, lower-case
      {"", "", file.string() + "  "},                          // content digest, name from the path
      {"", "", "/"},                                           // missing root component: "ignored_file"
      {"abcdef", "later", "/x/later.pdf"},                     // same fingerprint: the later item wins
  };
  auto list = db::ignore_case_files(v.db(), "c1", items);
  ASSERT_TRUE(list) << list.error();
  // Five items leave three rows: the first is skipped, and the second and the last share the
  // fingerprint abcdef.
  ASSERT_EQ(list->size(), 3u);
  std::map<std::string, db::IgnoredFileEntry> by_hash;
  // Looking up an absent hash later adds a blank entry, so a missing row shows as a wrong name
  // rather than a crash.
  for (const auto& e : *list) by_hash[e.file_hash] = e;
  EXPECT_EQ(by_hash["abcdef"].file_name, "later");
  EXPECT_EQ(by_hash["abcdef"].file_path, "/x/later.pdf");
  EXPECT_EQ(by_hash[*db::sha256_file_hex(file)].file_name, "合同.pdf");
  EXPECT_EQ(by_hash[*db::sha256_file_hex(file)].file_path, file.string());
  // The path "/" is a folder and has no content to digest, so its row is found by the fingerprint
  // of the path.
  EXPECT_EQ(by_hash[db::meta_fingerprint_for_path("/")].file_name, "ignored_file");
  EXPECT_TRUE(by_hash["abcdef"].created_at.has_value());

  // Removal by hash in any letter case; removing nothing is no error.
  auto after = db::unignore_case_file(v.db(), "c1", " ABCDEF ");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), 2u);
  EXPECT_TRUE(db::unignore_case_file(v.db(), "c1", "nothing"));
}

TEST(IgnoreList, LargeAndMissingFilesGetMetaFingerprints) {
  CaseVault v;
  v.add_case("c1");
  auto big = v.tmp() / "big.bin";
  {
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Grows the file to one byte over the limit as a hole, so the test need not write all that
    // data.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(db::kIgnoreHashLimit) + 1), 0);
    ::close(fd);
  }
  const std::string missing = (v.tmp() / "gone.pdf").string();
  auto list = db::ignore_case_files(v.db(), "c1", {{"", "big", big.string()}, {"", "gone", missing}});
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(hashes(*list).size(), 2u);
  for (const auto& h : hashes(*list)) EXPECT_TRUE(h.starts_with("meta_")) << h;
  // Ignoring it again from the same path finds the same row.
  list = db::ignore_case_files(v.db(), "c1", {{"", "big again", big.string()}});
  // The fingerprint comes from the path here, so the second call meets the key of the first and
  // the count stays at two.
  ASSERT_EQ(list->size(), 2u);
}

TEST(IgnoreList, AllOrNothingAndOrder) {
  CaseVault v;
  v.add_case("c1");
  // No case has the id nope, so the write is refused and, as the count below shows, leaves no row
  // behind.
  auto r = db::ignore_case_files(v.db(), "nope", {{"h1", "a", ""}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("记录永久忽略文件失败: ")) << r.error();
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM case_ignored_files"), 0);

  // Written directly to fix the times, which rows added through the program would take from the
  // clock.
  v.exec("INSERT INTO case_ignored_files (case_id, file_hash, file_name, created_at) VALUES "
         "('c1', 'h1', 'b', '2024-01-01 00:00:00'), ('c1', 'h2', 'a', '2024-01-01 00:00:00'), "
         "('c1', 'h3', 'z', '2024-02-01 00:00:00')");
  auto list = db::list_case_ignored_files(v.db(), "c1");
  // The newest comes first; h1 and h2 share a time and are ordered by name, so h2 with the name a
  // precedes h1 with b.
  EXPECT_EQ(hashes(*list), (std::vector<std::string>{"h3", "h2", "h1"}));
}

TEST(IgnoreList, LookupsOfTheCandidateScan) {
  CaseVault v;
  v.add_case("c1");
  auto file = v.tmp().write("real/x.pdf", "x");
  fs::create_directory_symlink(v.tmp() / "real", v.tmp() / "link");
  // Plain SQL stores ABC in upper case, which ignore_case_files would have lowered, so the lookup
  // has to fold it itself.
  v.exec("INSERT INTO case_ignored_files (case_id, file_hash, file_name, file_path) VALUES "
         "('c1', 'ABC', 'x', '" + (v.tmp() / "link/x.pdf").string() + "'), ('c1', 'def', 'y', '')");
  auto paths = db::list_case_ignored_paths(v.db(), "c1");
  // One stored path gives two entries, as written and with the link resolved, so a file is
  // recognised by either spelling. The empty path of the second row gives none.
  EXPECT_EQ(paths, (std::set<std::string>{(v.tmp() / "link/x.pdf").string(), file.string()}));
  EXPECT_EQ(*db::list_case_ignored_hashes(v.db(), "c1"), (std::set<std::string>{"abc", "def"}));

  v.exec("INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash, file_size) VALUES "
         "('r1', 'c1', 'a', 'a', 'AA', 10), ('r2', 'c1', 'b', 'b', '', 20), ('r3', 'c1', 'c', 'c', 'cc', 0)");
  // The row without a hash is left out, and AA comes back in lower case.
  EXPECT_EQ(*db::list_case_ingested_hashes(v.db(), "c1"), (std::set<std::string>{"aa", "cc"}));
  auto sizes = db::list_case_ingested_sizes(v.db(), "c1");
  // Size 20 belongs to the row without a hash and is not listed, nor is the 0 of r3. The flag
  // tells the caller that a size absent from the set does not prove the file is new.
  EXPECT_EQ(sizes.sizes, (std::set<std::uint64_t>{10}));
  EXPECT_TRUE(sizes.some_size_unknown);
  auto none = db::list_case_ingested_sizes(v.db(), "other");
  EXPECT_TRUE(none.sizes.empty());
  EXPECT_FALSE(none.some_size_unknown);
}

TEST(IgnoreList, BeforeTheTablesExist) {
  dbtest::Vault v(false);
  auto c = v.conn();  // an empty database
  // A missing table counts as an empty ignore list, while the lookup of ingested hashes below
  // reports an error instead.
  EXPECT_TRUE(db::list_case_ignored_files(v.db(), "c1")->empty());
  EXPECT_TRUE(db::list_case_ignored_hashes(v.db(), "c1")->empty());
  EXPECT_FALSE(db::list_case_ingested_hashes(v.db(), "c1"));
}

TEST(IgnoreList, ThreeCommands) {
  CaseVault v;
  v.add_case("c1");
  Commands cmd(v.root(), v.db());
  // file_path is left out here and accepted, unlike file_name, whose absence is refused at the end
  // of this test.
  auto added = cmd.call("ignore_case_files", {{"caseId", "c1"}, {"items", {{{"file_hash", "AB"}, {"file_name", "n"}}}}});
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ((*added)[0]["file_hash"], "ab");
  std::vector<std::string> keys;
  for (auto it = (*added)[0].begin(); it != (*added)[0].end(); ++it) keys.push_back(it.key());
  // The order is part of the check, not only the set of keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"case_id", "file_hash", "file_name", "file_path", "created_at"}));
  // Adding answers with the whole list of the case, in the same text that listing gives.
  EXPECT_EQ(text_of(cmd.call("list_case_ignored_files", {{"caseId", "c1"}})), util::dump_compact(*added));
  EXPECT_EQ(text_of(cmd.call("unignore_case_file", {{"caseId", "c1"}, {"fileHash", "AB"}})), "[]");
  auto bad = cmd.call("ignore_case_files", {{"caseId", "c1"}, {"items", {{{"file_hash", "x"}}}}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("file_name"), std::string::npos) << bad.error();
}

}  // namespace
