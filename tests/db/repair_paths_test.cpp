/*
 * Checks the vault repair that brings source files from outside the data root into it and gives
 * pages a usable image path. The fixtures seed cases, raw files, documents and pages in a real
 * SQLite vault, put files on disk, run the repair, then compare the stored paths and the files
 * with what was expected. Rows must be seeded before the repair runs, and the snapshot of outside
 * entries comes after the test's own files are written, so that a difference can only come from
 * the repair. The last tests call the path and file name helpers directly.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "db/files.h"
#include "db/repair.h"
#include "vault_fixture.h"

namespace {
namespace fs = std::filesystem;
using dbtest::Vault;

// SetUp creates the schema, the outside folder beside the data root, and case_1, which add_doc and
// add_page take for granted.
class RepairPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::ensure_schema(v.db(), v.root()));
    outside = v.tmp() / "outside";
    fs::create_directories(outside);
    add_case("case_1");
  }
  void add_case(const std::string& id) { run("INSERT INTO cases (id, name) VALUES (?1, ?1)", id); }
  // An absent name is stored as an empty string through COALESCE, not as NULL. The file type
  // matters to the page image tests, which pass "image".
  void add_raw(const std::string& id, const std::string& case_id, const std::optional<std::string>& name,
               const std::string& rel, const std::string& hash, const std::string& type = "pdf") {
    run("INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash, file_type) VALUES (?1, ?2, "
        "COALESCE(?3, ''), ?4, ?5, ?6)",
        id, case_id, name, rel, hash, type);
  }
  // An absent markdown path is bound as NULL, which stands for a document without a transcription
  // folder.
  void add_doc(const std::string& id, const std::string& raw, const std::optional<std::string>& markdown) {
    run("INSERT INTO documents (id, case_id, raw_file_id, markdown_rel_path) VALUES (?1, 'case_1', ?2, ?3)", id, raw,
        markdown);
  }
  // A run report beside `markdown` (relative to the data root's parent
  // folder when it starts with "..") naming `input`.
  void add_qa_report(const fs::path& folder, const std::string& input) {
    fs::create_directories(folder);
    std::ofstream(folder / "qa_report.json") << nlohmann::json{{"run_config", {{"input", input}}}}.dump();
  }
  // Opens a connection for each statement. A failed ASSERT here returns from this helper only, so
  // the test is marked failed but goes on.
  template <class... A>
  void run(const std::string& sql, const A&... args) {
    auto c = v.conn();
    auto r = c.execute(sql, args...);
    ASSERT_TRUE(r) << r.error();
  }
  // The id is spliced into the SQL text, so this and image_of suit only plain ids without quotes.
  std::string rel_of(const std::string& id) { return v.text("SELECT file_rel_path FROM raw_files WHERE id = '" + id + "'"); }
  std::string image_of(const std::string& id) { return v.text("SELECT image_rel_path FROM pages WHERE id = '" + id + "'"); }
  void heal() {
    auto c = v.conn();
    db::heal_external_sources_and_page_images(c, v.db(), v.root());
  }
  // Everything under the temporary folder but outside the data root.
  std::set<std::string> outside_entries() {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(v.tmp().path())) {
      auto rel = fs::relative(e.path(), v.tmp().path()).string();
      // Matches by prefix, so an entry beside the data root whose name merely begins with "root"
      // would go unseen. The set holds names, not contents: it shows files added or removed, not
      // files rewritten.
      if (!rel.starts_with("root")) out.insert(rel);
    }
    return out;
  }

  Vault v;
  fs::path outside;
};

// A source is copied to out/vault/sources/<case>/<first 12 hash characters>/<cleaned name>, and
// the row then points there. The changed file and the 15-character hash show when a row must keep
// its old path.
TEST_F(RepairPaths, OutsideSourceIsCopiedUnderCaseAndHashPrefix) {
  const std::string content = "loan contract";
  const std::string hash = db::sha256_text_hex(content);
  std::ofstream(outside / "evidence.pdf") << content;
  std::ofstream(outside / "changed.pdf") << "changed since import";
  // The byte FF is not valid UTF-8, so this source also checks that a path survives the trip
  // through the database byte for byte.
  std::ofstream(outside / "\xFF.pdf") << content;
  add_raw("raw_rel", "case_1", "借款合同.pdf", "../outside/evidence.pdf", hash);
  add_raw("raw_changed", "case_1", "c.pdf", "../outside/changed.pdf", hash);
  add_raw("raw_short", "case_1", "s.pdf", "../outside/evidence.pdf", hash.substr(0, 15));
  add_case("case_2");
  add_raw("raw_colon", "case_2", "a:b?.pdf", (outside / "evidence.pdf").string(), hash);
  add_raw("raw_blank", "case_2", "  ", (outside / "\xFF.pdf").string(), hash);
  // The name ".." ends as source_file, just as the blank one does. Under case_2 both rows would
  // share one destination, and an existing copy there would hide a failure.
  add_case("case_3");
  add_raw("raw_dots", "case_3", "..", (outside / "evidence.pdf").string(), hash);
  const auto before = outside_entries();
  heal();

  const std::string prefix = "out/vault/sources/";
  const std::string h12 = hash.substr(0, 12);
  EXPECT_EQ(rel_of("raw_rel"), prefix + "case_1/" + h12 + "/借款合同.pdf");
  EXPECT_EQ(testsupport::read_file(v.root() / rel_of("raw_rel")), content);
  EXPECT_EQ(rel_of("raw_changed"), "../outside/changed.pdf");
  EXPECT_EQ(rel_of("raw_short"), "../outside/evidence.pdf");
  EXPECT_EQ(rel_of("raw_colon"), prefix + "case_2/" + h12 + "/a_b_.pdf");
  EXPECT_EQ(rel_of("raw_blank"), prefix + "case_2/" + h12 + "/source_file");
  EXPECT_EQ(rel_of("raw_dots"), prefix + "case_3/" + h12 + "/source_file");
  EXPECT_EQ(outside_entries(), before);

  // A repaired row is not selected again; an existing copy is used as it is.
  std::ofstream(v.root() / rel_of("raw_rel")) << "edited copy";
  // The row becomes eligible again, and the same case, hash and name give the same destination.
  // Reading "edited copy" afterwards proves both that the row points at the copy again and that
  // the copy was not overwritten with "loan contract".
  run("UPDATE raw_files SET file_rel_path = '../outside/evidence.pdf' WHERE id = 'raw_rel'");
  heal();
  EXPECT_EQ(testsupport::read_file(v.root() / rel_of("raw_rel")), "edited copy");
}

// A drive path cannot be opened here, so the source is found through run_config.input in the
// qa_report.json beside the document's markdown. The second row has the same report and a matching
// hash, so only the form of its path keeps it unchanged.
TEST_F(RepairPaths, RunReportFindsTheSourceOfDrivePaths) {
  const std::string content = "scan";
  const std::string hash = db::sha256_text_hex(content);
  std::ofstream(outside / "scan.pdf") << content;
  add_qa_report(v.root() / "runs" / "r1", (outside / "scan.pdf").string());
  add_raw("raw_win", "case_1", "scan.pdf", "C:\\evidence\\scan.pdf", hash);
  add_doc("doc_win", "raw_win", "runs/r1/doc.md");
  // Two dots and a percent sign after the first component: not an outside path.
  add_raw("raw_pct", "case_1", "scan.pdf", "a/..%x/scan.pdf", hash);
  add_doc("doc_pct", "raw_pct", "runs/r1/doc.md");
  heal();
  EXPECT_EQ(rel_of("raw_win"), "out/vault/sources/case_1/" + hash.substr(0, 12) + "/scan.pdf");
  EXPECT_EQ(rel_of("raw_pct"), "a/..%x/scan.pdf");
}

TEST_F(RepairPaths, PathsFromTheVaultCannotLeadWritesOutside) {
  const std::string content = "evidence";
  const std::string hash = db::sha256_text_hex(content);
  std::ofstream(outside / "evidence.pdf") << content;
  // A case id that climbs out of the sources folder.
  add_case("../../../../escape");
  // Joined to out/vault/sources, the four ".." steps leave sources, vault, out and the data root,
  // so the copy would land in "escape" beside the root. The source exists and its hash matches, so
  // the case id alone must stop it.
  add_raw("raw_case", "../../../../escape", "e.pdf", "../outside/evidence.pdf", hash);
  // Transcription paths that climb out: their run reports must not be read.
  add_qa_report(v.tmp() / "elsewhere", (outside / "evidence.pdf").string());
  // The recorded source does not exist, so the report in "elsewhere" would be the only way to the
  // file. An unchanged path therefore shows that the report was not used.
  add_raw("raw_md1", "case_1", "e.pdf", "../outside/missing.pdf", hash);
  fs::create_directories(v.root() / "runs");  // so that "runs/.." resolves
  add_doc("doc_md1", "raw_md1", "runs/../../elsewhere/doc.md");
  add_raw("raw_md2", "case_1", "e.pdf", "../outside/missing.pdf", hash);
  add_doc("doc_md2", "raw_md2", "../elsewhere/doc.md");
  const auto before = outside_entries();
  heal();
  EXPECT_EQ(rel_of("raw_case"), "../outside/evidence.pdf");
  EXPECT_EQ(rel_of("raw_md1"), "../outside/missing.pdf");
  EXPECT_EQ(rel_of("raw_md2"), "../outside/missing.pdf");
  EXPECT_EQ(outside_entries(), before);
}

// The source exists and its hash matches, so the database's place outside the data root is the
// only reason for no copy: neither a sources folder beside it nor a changed row.
TEST(RepairPathsElsewhere, DatabaseOutsideTheVaultRootGetsNoCopies) {
  Vault v;
  const fs::path db = v.tmp() / "elsewhere" / "tessorin.db";
  ASSERT_TRUE(db::ensure_schema(db, v.root()));
  std::ofstream(v.tmp() / "evidence.pdf") << "x";
  auto c = db::open_conn(db).value();
  ASSERT_TRUE(c.exec("INSERT INTO cases (id, name) VALUES ('case_1', 'a')"));
  ASSERT_TRUE(c.execute("INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash) "
                        "VALUES ('r', 'case_1', 'e.pdf', ?1, ?2)",
                        (v.tmp() / "evidence.pdf").string(), db::sha256_text_hex("x")));
  db::heal_external_sources_and_page_images(c, db, v.root());
  EXPECT_FALSE(fs::exists(v.tmp() / "elsewhere" / "sources"));
  EXPECT_EQ(c.query_value<std::string>("SELECT file_rel_path FROM raw_files").value(),
            (v.tmp() / "evidence.pdf").string());
}

class RepairPageImages : public RepairPaths {
 protected:
  // An empty image path stands for a page that has no image yet.
  void add_page(const std::string& id, const std::string& doc, const std::string& raw, std::int64_t seq,
                const std::string& image = "") {
    run("INSERT INTO pages (id, case_id, doc_id, raw_file_id, seq_page_num, image_rel_path) "
        "VALUES (?1, 'case_1', ?2, ?3, ?4, ?5)",
        id, doc, raw, seq, image);
  }
};

// Copies go to _pages beside the markdown file, numbered by page and with the extension in lower
// case: scan.PNG for page 3 becomes page-0003.png. The source lies inside the data root, and its
// hash "short" does not prevent the copy.
TEST_F(RepairPageImages, MissingImageIsCopiedNextToTheTranscription) {
  v.tmp().write("root/incoming/scan.PNG", "png bytes");
  v.tmp().write("root/incoming/scan.tif", "tiff bytes");
  add_raw("raw_png", "case_1", "scan.PNG", "incoming/scan.PNG", "short", "image");
  add_raw("raw_tif", "case_1", "scan.tif", "incoming/scan.tif", "short", "image");
  add_doc("doc_1", "raw_png", "runs/r1/doc.md");
  add_doc("doc_plain", "raw_png", std::nullopt);
  fs::create_directories(v.root() / "runs");
  add_doc("doc_escape", "raw_png", "runs/../../escape/doc.md");
  add_doc("doc_tif", "raw_tif", "runs/r1/doc.md");
  add_page("pg_3", "doc_1", "raw_png", 3, "runs/r1/_pages/gone.png");
  // Page number 0 is raised to 1, giving page-0001.png. That file is already there with other
  // contents, which must survive.
  add_page("pg_0", "doc_1", "raw_png", 0);
  // Four digits are a minimum width, so 12345 is written in full.
  add_page("pg_big", "doc_1", "raw_png", 12345);
  // A recorded image that exists is kept, even a .tif. For pg_tif, which has none recorded, the
  // .tif source is not taken as an image.
  add_page("pg_ok", "doc_1", "raw_png", 4, "incoming/scan.tif");
  // With no folder to copy into, the page points at the source itself, which is possible because
  // it lies inside the data root.
  add_page("pg_plain", "doc_plain", "raw_png", 1);
  add_page("pg_escape", "doc_escape", "raw_png", 1);
  add_page("pg_tif", "doc_tif", "raw_tif", 1);
  v.tmp().write("root/runs/r1/_pages/page-0001.png", "kept as it is");
  const auto before = outside_entries();
  heal();

  EXPECT_EQ(image_of("pg_3"), "runs/r1/_pages/page-0003.png");
  EXPECT_EQ(testsupport::read_file(v.root() / "runs/r1/_pages/page-0003.png"), "png bytes");
  EXPECT_EQ(image_of("pg_0"), "runs/r1/_pages/page-0001.png");
  EXPECT_EQ(testsupport::read_file(v.root() / "runs/r1/_pages/page-0001.png"), "kept as it is");
  EXPECT_EQ(image_of("pg_big"), "runs/r1/_pages/page-12345.png");
  EXPECT_EQ(image_of("pg_ok"), "incoming/scan.tif");
  EXPECT_EQ(image_of("pg_plain"), "incoming/scan.PNG");
  EXPECT_EQ(image_of("pg_escape"), "incoming/scan.PNG");  // no folder outside: the source itself
  EXPECT_EQ(image_of("pg_tif"), "");
  EXPECT_EQ(outside_entries(), before);
}

TEST_F(RepairPageImages, OutsideSourceFoundThroughTheRunReport) {
  const std::string hash = db::sha256_text_hex("webp bytes");
  std::ofstream(outside / "photo.webp") << "webp bytes";
  add_qa_report(v.root() / "runs" / "r2", (outside / "photo.webp").string());
  add_raw("raw_out", "case_1", "photo.webp", "../outside/photo.webp", hash, "image");
  add_doc("doc_2", "raw_out", "runs/r2/doc.md");
  add_page("pg_1", "doc_2", "raw_out", 2);
  // Without a transcription folder the outside source cannot be used.
  add_raw("raw_out2", "case_1", "photo.webp", "../outside/photo.webp", "0123456789abcdef", "image");
  // The hash does not match the file, so pass 1 leaves this source outside, and the page's image
  // path stays empty.
  add_page("pg_2", "", "raw_out2", 1);
  {
    auto c = v.conn();
    db::heal_external_sources_and_page_images(c, v.db(), v.root());
  }
  // Pass 1 has already copied the raw file into the vault; pass 2 then uses it.
  EXPECT_EQ(image_of("pg_1"), "runs/r2/_pages/page-0002.webp");
  EXPECT_EQ(image_of("pg_2"), "");
}

// One underscore replaces each forbidden or control character, not each byte: C2 85 is a single
// control character in UTF-8. Outer spaces go before the dot names are tested, so " .. " becomes
// source_file, while "..." is an ordinary name.
TEST(RepairHelpers, SanitizeVaultFilename) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"a:b?.pdf", "a_b_.pdf"},
      {"\"*/<>|\\.txt", "_______.txt"},
      {"tab\there\x7F\xC2\x85", "tab_here__"},
      {"  合同 .pdf  ", "合同 .pdf"},
      {"   ", "source_file"},
      {"", "source_file"},
      {".", "source_file"},
      {" .. ", "source_file"},
      {"...", "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(db::sanitize_vault_filename(c.in), c.out) << c.in;
}

TEST(RepairHelpers, RelPosixFromVault) {
  testsupport::TempDir dir;
  // The helper resolves links, so the expected root must be canonical too, in case the temporary
  // folder is itself reached through one.
  const fs::path root = fs::canonical(dir.path());
  dir.write("a/b c/文件.png", "x");
  EXPECT_EQ(db::rel_posix_from_vault(root / "a" / "b c" / "文件.png", root), "a/b c/文件.png");
  EXPECT_EQ(db::rel_posix_from_vault(root / "a" / ".." / "a" / "b c", root), "a/b c");
  EXPECT_EQ(db::rel_posix_from_vault(root, root), std::nullopt);
  EXPECT_EQ(db::rel_posix_from_vault(root / "missing", root), std::nullopt);
  EXPECT_EQ(db::rel_posix_from_vault(root.parent_path(), root), std::nullopt);
  // The link lies inside the root by name but leads to its parent, and where it leads decides.
  fs::create_directory_symlink(root.parent_path(), root / "up");
  EXPECT_EQ(db::rel_posix_from_vault(root / "up", root), std::nullopt);
}

// Outer spaces are trimmed from both the markdown path and the input. An absolute input is
// returned as it is, a relative one is joined to the root, and one that climbs with ".." is
// refused.
TEST(RepairHelpers, ReadQaInputPath) {
  testsupport::TempDir dir;
  dir.write("runs/r1/qa_report.json", R"({"run_config": {"input": "  /data/in.pdf  "}})");
  dir.write("runs/r2/qa_report.json", R"({"run_config": {"input": "incoming/in.pdf"}})");
  dir.write("runs/r3/qa_report.json", R"({"run_config": {"input": 3}})");
  dir.write("runs/r4/qa_report.json", R"({"run_config": {"input": "../x/in.pdf"}})");
  dir.write("runs/r5/qa_report.json", R"({"run_config": )");
  fs::create_directories(dir / "runs/x");  // so that "runs/x/.." resolves
  const auto& root = dir.path();
  EXPECT_EQ(db::read_qa_input_path(root, " runs/r1/doc.md "), fs::path("/data/in.pdf"));
  EXPECT_EQ(db::read_qa_input_path(root, "runs/r2/doc.md"), root / "incoming/in.pdf");
  // r3 to r5 hold a number, a climbing path and cut-off JSON. The path "runs/x/../r1/doc.md" would
  // reach the good report of r1, so its refusal comes from the ".." alone, even though it stays
  // inside the root.
  for (const char* md : {"runs/r3/doc.md", "runs/r4/doc.md", "runs/r5/doc.md", "runs/none/doc.md", "",
                         "/abs/doc.md", "../runs/r1/doc.md", "runs/x/../r1/doc.md", "runs\\..\\r1/doc.md"})
    EXPECT_EQ(db::read_qa_input_path(root, std::string(md)), std::nullopt) << md;
  EXPECT_EQ(db::read_qa_input_path(root, std::nullopt), std::nullopt);
}

}  // namespace
