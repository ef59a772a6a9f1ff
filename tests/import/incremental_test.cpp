// The incremental folder scan and its finalization: the command line and
// error texts against a scripted engine, and what the real engine reports.
#include <gtest/gtest.h>

#include "import/batch_rig.h"
#include "sidecar/incremental_scan.h"
#include "util/crypto.h"

namespace {

using namespace importtest;

// Because the script prints its own arguments as JSON, comparing the answer with an expected array
// checks the wording, order and trimming of the command line in one step, as well as the parsing
// of the answer.
TEST(IncrementalScan, CommandLineAndAnswersOfTheEngine) {
  // The engine echoes its arguments, or fails or misbehaves on request
  // (the case identifier picks the behaviour).
  testsupport::ScriptedEngine engine(R"(
case = sys.argv[sys.argv.index("--case-id") + 1]
if case == "fail": sys.exit(3)
if case == "noisy": print('{"progress": 1}'); print("[]"); sys.exit(0)
if case == "empty": sys.exit(0)
if case == "null": print("null"); sys.exit(0)
if case == "err": sys.stderr.write("  boom \n"); sys.exit(1)
print(json.dumps(sys.argv[1:])))");
  state::AppState app(engine.root(), engine.db_path(), testsupport::ScriptedEngine::python());
  const std::string db = engine.db_path().string(), root = engine.root().string();
  // The database and vault options come before the subcommand and the case after it; an optional
  // target goes last. All elements are plain strings, so the list becomes a JSON array.
  auto argv = [&](const std::string& sub, const std::string& c, std::vector<std::string> tail = {}) {
    util::Json j = {"--db", db, "--vault-root", root, sub, "--case-id", c};
    for (auto& t : tail) j.push_back(t);
    return j;
  };
  // The rows fix how input is cleaned: the case " c1 " is passed on with its spaces, a blank
  // target is left out altogether, and " /x y/ " loses its outer spaces but keeps the inner one.
  struct Case {
    std::string case_id;
    std::optional<std::string> target;
    std::string want;  // answer JSON, or the message
  } cases[] = {
      {" c1 ", std::nullopt, argv("filing-scan-incremental", " c1 ").dump()},
      {"", std::string("  "), argv("filing-scan-incremental", "").dump()},
      {"c1", std::string(" /x y/ "), argv("filing-scan-incremental", "c1", {"--target-dir", "/x y/"}).dump()},
      {"fail", std::nullopt, "增量扫描失败: "},
      {"err", std::nullopt, "增量扫描失败: boom"},
      {"null", std::nullopt, "null"},
  };
  // Exit status 3 with nothing on standard error leaves the bare prefix, "  boom \n" is trimmed to
  // "boom", and a JSON null counts as a valid answer, not a failure.
  for (const auto& c : cases) {
    auto r = sidecar::scan_incremental_case_folder(app, c.case_id, c.target);
    EXPECT_EQ(r ? r->dump() : r.error(), c.want) << c.case_id;
  }
  // Both cases exit with 0, so the failure comes from parsing. Standard output is read as one JSON
  // document: two printed values are as wrong as none. The tail of the message is the parser's
  // own, hence the test of the prefix alone.
  for (const char* bad : {"noisy", "empty"}) {
    auto r = sidecar::scan_incremental_case_folder(app, bad, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("解析增量扫描结果失败: ")) << r.error();
  }
  // Finalizing builds the same command line under another subcommand, and has its own texts for a
  // failed run and an unreadable answer.
  auto fin = sidecar::finalize_incremental_sync(app, "c1", std::string("/t"));
  EXPECT_EQ(fin->dump(), argv("filing-finalize-incremental", "c1", {"--target-dir", "/t"}).dump());
  EXPECT_EQ(sidecar::finalize_incremental_sync(app, "fail", std::nullopt).error(), "增量归位同步失败: ");
  EXPECT_TRUE(sidecar::finalize_incremental_sync(app, "noisy", std::nullopt).error().starts_with("解析增量归位结果失败: "));

  // An interpreter that does not exist fails before any script runs, and that has a message
  // separate from a script that exits with an error.
  state::AppState no_python(engine.root(), engine.db_path(), "/nonexistent/python3");
  EXPECT_TRUE(sidecar::scan_incremental_case_folder(no_python, "c1", std::nullopt).error().starts_with("启动增量扫描脚本失败: "));
}

TEST(IncrementalScan, RealEngineReportsFilesNotYetInTheVaultAndFinalizeRecordsThem) {
  BatchRig rig;
  auto& e = rig.e;
  testsupport::TempDir outside;  // a project folder lies outside the data root
  const fs::path folder = outside / "inbox";
  auto put = [&](const std::string& rel, const std::string& content) { outside.write("inbox/" + rel, content); };
  put("新证据.txt", "new");
  put("sub/copy.txt", "new");          // same content: a duplicate
  put("stored.pdf", "in the vault");   // its hash is in raw_files
  put("ignored.png", "ignored");       // its hash is ignored
  put(".hidden.txt", "hidden");
  put("tool.exe", "not evidence");
  // Following this link would meet the same files again under sub/loop, without end; the scanned
  // count below would then exceed 4.
  fs::create_directory_symlink(folder, folder / "sub" / "loop");  // a link back to the top
  // The files are written with exactly these bytes, so the hash of the text equals the hash the
  // engine computes from the file.
  auto hash = [](const std::string& s) { return util::sha256_hex(s); };
  e.exec("INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash) VALUES ('r1', 'c1', 'stored.pdf', "
         "'inbox/stored.pdf', '" + hash("in the vault") + "')");
  e.exec("INSERT INTO case_ignored_files (case_id, file_hash, file_name) VALUES ('c1', '" + hash("ignored") +
         "', 'ignored.png')");
  // This binds the folder to the case; calls without a targetDir fall back to it.
  e.exec("UPDATE cases SET source_dir = '" + folder.string() + "' WHERE id = 'c1'");

  auto scan = rig.call("scan_incremental_case_folder", {{"caseId", "c1"}});
  ASSERT_TRUE(scan) << scan.error();
  EXPECT_EQ((*scan)["folder"], folder.string());
  // The four are 新证据.txt, sub/copy.txt, stored.pdf and ignored.png; the hidden file and the .exe
  // are not counted. They split into 1 new, 1 duplicate, 1 in the vault and 1 ignored.
  EXPECT_EQ((*scan)["scanned_count"], 4);
  EXPECT_EQ((*scan)["already_in_vault_count"], 1);
  EXPECT_EQ((*scan)["ignored_count"], 1);
  EXPECT_EQ((*scan)["duplicate_count"], 1);
  // ASSERT, since the next line indexes the first element.
  ASSERT_EQ((*scan)["new_count"], 1);
  const auto& f = (*scan)["new_files"][0];
  // Of the two files holding "new", the one in the subfolder is reported and the other counts as
  // the duplicate.
  EXPECT_EQ(f["rel_path"], "sub/copy.txt");
  EXPECT_EQ(f["file_hash"], hash("new"));
  EXPECT_EQ(f["size_bytes"], 3);

  // A target folder replaces the bound one.
  auto sub = rig.call("scan_incremental_case_folder", {{"caseId", "c1"}, {"targetDir", " " + (folder / "sub").string() + " "}});
  ASSERT_TRUE(sub) << sub.error();
  // The spaces put around the target are gone from the reported folder.
  EXPECT_EQ((*sub)["folder"], (folder / "sub").string());

  auto fin = rig.call("finalize_incremental_sync", {{"caseId", "c1"}});
  ASSERT_TRUE(fin) << fin.error();
  // The file is still new after two scans, so scanning alone does not mark it as known.
  EXPECT_EQ((*fin)["new_count"], 1);
  // The one row is r1, inserted above.
  EXPECT_EQ(e.count("SELECT COUNT(*) FROM raw_files"), 1) << "finalize imports nothing";
  EXPECT_EQ(e.text("SELECT id FROM case_incremental_syncs WHERE case_id = 'c1'"), (*fin)["sync_id"].get<std::string>());

  auto unknown = rig.call("scan_incremental_case_folder", {{"caseId", "nope"}});
  ASSERT_FALSE(unknown);
  // The Python exception's type and message follow the usual prefix, so an unknown case is told
  // apart from an empty folder.
  EXPECT_EQ(unknown.error(), "增量扫描失败: LookupError: case not found: nope");
}

}  // namespace
