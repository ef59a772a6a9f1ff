// The folder exports, the audit and the case graph against the real engine
// on a fixture vault: a target holding the lawyer's files, a same-named
// file, links outward and another scheme's folders; the graph insufficient,
// forced, ready and then stale. The export's journal, names and lock:
// engine_export_journal_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>

#include "analysis/filing_vault.h"
#include "sidecar/candidate_scan.h"
#include "support/fake_http.h"
#include "support/temp_dir.h"

namespace {

using namespace analysistest;

// Compares bytes on disk as well as the reply. The linked folder has the very name the export
// wants for d2's document, so the run is certain to meet the link.
TEST(EngineFilingExport, LawyersFilesSameNamesAndLinksStayAsTheyWere) {
  FilingVault v;
  testsupport::TempDir out, outside;
  const fs::path t = out / "卷宗";
  outside.write("keep.txt", "outside");
  out.write("卷宗/notes.txt", "lawyer notes");
  out.write("卷宗/03 我方证据/借款合同.txt", "the lawyer's own contract");
  fs::create_directory_symlink(outside.path(), t / "05 法院文书");
  fs::create_symlink(outside / "keep.txt", t / "03 我方证据" / "外链.txt");
  const auto before_outside = snapshot(outside.path());

  Commands cmd(v.root(), v.db());
  auto r = cmd.call("export_case_folders", {{"req", {{"case_id", "c1"}, {"target_dir", t.string()}}}});
  ASSERT_TRUE(r) << r.error();
  const Json a = Json(*r);
  EXPECT_EQ(a["status"], "ok");
  EXPECT_EQ(a["links"], Json::array({"05 法院文书"}));
  EXPECT_EQ(a["skipped"][0]["doc_id"], "d2") << "the court folder is a link: its document is not written through it";
  EXPECT_EQ(read_file(t / "notes.txt"), "lawyer notes");
  EXPECT_EQ(read_file(t / "03 我方证据" / "借款合同.txt"), "the lawyer's own contract");
  // The lawyer's 借款合同.txt already holds the name wanted for r1, so the export's copy takes the
  // next free one, with the raw bytes unchanged.
  EXPECT_EQ(read_file(t / "03 我方证据" / "借款合同 (2).txt"), v.raw("r1.txt"));
  EXPECT_EQ(read_file(t / "10 财务票据" / "转账发票.md"), "发票 100 元\n");
  EXPECT_TRUE(fs::is_symlink(t / "03 我方证据" / "外链.txt"));
  EXPECT_EQ(snapshot(outside.path()), before_outside) << "nothing written through a link";

  // The exact one-element list matters in both directions: a lawyer's file in it would drop out of
  // the scan, and a missing export copy would be scanned as if it were new material.
  std::set<std::string> excluded, hashes;
  sidecar::load_manifest_exclusions(t / "03 我方证据", excluded, hashes);
  std::vector<std::string> names;
  for (const auto& p : excluded) names.push_back(fs::path(p).filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"借款合同 (2).txt"}) << "the scan skips what the export wrote, only that";

  // Again: everything kept in place, nothing new.
  const auto first = snapshot(t);
  // A rerun has to recognise its own earlier copies. If it saw them merely as taken names, a
  // further numbered copy would appear and the snapshots would differ.
  auto again = cmd.call("export_case_folders", {{"req", {{"case_id", "c1"}, {"target_dir", t.string()}}}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(Json(*again)["written"], 0);
  EXPECT_EQ(snapshot(t), first);
}

// A folder clash is a normal answer, with a successful exit and the status "conflicts", while an
// unacceptable target is a failure with exit code 1. Neither may leave a trace on disk.
TEST(EngineFilingExport, RefusesForeignSchemesTheDataRootAndAMissingParent) {
  FilingVault v;
  testsupport::TempDir out;
  out.write("t/03 Evidence/x.pdf", "theirs");
  const auto before = snapshot(out.path());
  auto conflict = v.engine(v.export_args(out / "t"), "{}");
  ASSERT_TRUE(conflict.status.success()) << conflict.err;
  const Json c = Json::parse(conflict.out);
  EXPECT_EQ(c["status"], "conflicts");
  EXPECT_EQ(c["conflicts"], Json::array({"03 Evidence"}));
  EXPECT_EQ(snapshot(out.path()), before);

  // The first path lies inside the data root, the second has no parent folder. A target that is
  // merely absent itself is accepted: the next test exports to t before it exists.
  for (const fs::path& bad : {v.root() / "exports", out / "missing" / "t"}) {
    auto refused = v.engine(v.export_args(bad), "{}");
    EXPECT_EQ(refused.status.code, 1) << bad << refused.out;
    EXPECT_FALSE(fs::exists(bad)) << bad;
  }
}

TEST(EngineFilingExport, RawFileChangedSinceImportIsSkippedNotCopied) {
  FilingVault v;
  testsupport::TempDir out;
  // The temporary stream truncates the stored file and closes at the end of the statement, so the
  // new bytes are on disk before the engine starts. The database is left as it was.
  std::ofstream(v.root() / "files" / "r1.txt", std::ios::binary) << "tampered";
  auto r = v.engine(v.export_args(out / "t"), "{}");
  ASSERT_TRUE(r.status.success()) << r.err;
  const Json a = Json::parse(r.out);
  EXPECT_EQ(a["skipped"].size(), 1u) << a.dump();
  EXPECT_EQ(a["skipped"][0]["doc_id"], "d1");
  EXPECT_EQ(a["exported_docs"], 2);
  // The reply could be right and the folder wrong, so the tree is searched too, for the tampered
  // document and for leftover temporary files.
  for (const auto& [path, bytes] : snapshot(out / "t")) {
    EXPECT_EQ(path.find("借款合同"), std::string::npos) << path;
    EXPECT_EQ(path.find(".tessorin-tmp-"), std::string::npos) << path;
  }
}

// Raw paths are resolved through links: r1 is a link to a file outside the
// data root (not copied), r2 is reached through a linked folder inside it.
TEST(EngineFilingExport, RawFilesAreCopiedOnlyFromInsideTheDataRootThroughLinksToo) {
  FilingVault v;
  testsupport::TempDir out, outside;
  // The outside copy has the same bytes as the original, so a content check alone would let it
  // pass; what must keep r1 out is where the link leads.
  outside.write("r1.txt", v.raw("r1.txt"));
  fs::remove(v.root() / "files" / "r1.txt");
  fs::create_symlink(outside / "r1.txt", v.root() / "files" / "r1.txt");
  fs::create_directory_symlink(v.root() / "files", v.root() / "linked");
  // Points r2 at linked/r2.pdf in the database. That link leads back to a folder inside the root,
  // so the document must still be exported; a ban on links as such would fail this test.
  dlvtest::python_json(v.root(), R"PY(
import sqlite3
c = sqlite3.connect('out/vault/tessorin.db')
c.execute("UPDATE raw_files SET file_rel_path = 'linked/r2.pdf' WHERE id = 'r2'")
c.commit()
print('{}'))PY",
                       {});
  auto r = v.engine(v.export_args(out / "t"), "{}");
  ASSERT_TRUE(r.status.success()) << r.err;
  const auto files = snapshot(out / "t");
  for (const auto& [path, bytes] : files) EXPECT_EQ(path.find("借款合同"), std::string::npos) << path;
  EXPECT_TRUE(std::any_of(files.begin(), files.end(), [](const auto& f) {
    return f.first.ends_with("一审判决.pdf") && f.second.starts_with("%PDF");
  })) << "the sub-PDF of a file reached through a linked folder of the data root";
}

TEST(EngineFilingAudit, ReadOnlyWalkAndAReportUnderAFreeName) {
  FilingVault v;
  testsupport::TempDir out;
  // Both files hold the bytes "same" under different names, so they are grouped by content. The
  // group lists paths relative to the target, 03 我方证据/copy.pdf before loose.pdf.
  out.write("t/loose.pdf", "same");
  out.write("t/03 我方证据/copy.pdf", "same");
  out.write("t/案卷体检报告.md", "an older report of the lawyer");
  fs::create_directories(out / "t" / "99 empty");
  const auto before = snapshot(out.path());
  auto check = v.engine({"filing-audit", "--target-dir", (out / "t").string()}, "");
  ASSERT_TRUE(check.status.success()) << check.err;
  const Json a = Json::parse(check.out);
  EXPECT_EQ(a["report_path"], nullptr);
  EXPECT_EQ(a["duplicate_groups"], Json::parse(R"([["03 我方证据/copy.pdf", "loose.pdf"]])"));
  EXPECT_EQ(a["conflicts"], Json::array({"99 empty"}));
  EXPECT_EQ(a["empty_folders"], Json::array({"99 empty"}));
  EXPECT_EQ(snapshot(out.path()), before) << "the check writes nothing";

  auto saved = v.engine({"filing-audit", "--target-dir", (out / "t").string(), "--write-report"}, "");
  ASSERT_TRUE(saved.status.success()) << saved.err;
  EXPECT_EQ(Json::parse(saved.out)["report_path"], (out / "t" / "案卷体检报告 (2).md").string());
  EXPECT_EQ(read_file(out / "t" / "案卷体检报告.md"), "an older report of the lawyer");
}

// The graph: a fake chat service answering edges, two of them invalid.
TEST(EngineCaseGraph, InsufficientForcedReadyThenStale) {
  FilingVault v;
  testsupport::FakeHttpServer http;
  std::atomic<int> asked{0};
  http.route("POST", "/v1/chat/completions", [&](const testsupport::FakeRequest&) {
    ++asked;
    // The second edge points to the unknown person ghost; the third has the category odd and cites
    // page 9 of d1. Just the first can survive, and it needs both p1 and p2 in the database. The
    // score of 130 comes back as 100.
    const Json edges = Json::parse(R"({"edges": [
        {"source": "p1", "target": "p2", "category": "money", "relation": "借款", "amount_yuan": 100,
         "evidence_note": "发票", "doc_id": "d3", "page_no": 1},
        {"source": "p1", "target": "ghost", "category": "money", "relation": "x", "doc_id": "d3", "page_no": 1},
        {"source": "p2", "target": "p1", "category": "odd", "relation": "y", "doc_id": "d1", "page_no": 9}],
        "summary": "张三借给李四", "quality_score": 130})");
    return testsupport::FakeResponse(
        200, Json{{"choices", {{{"message", {{"role", "assistant"}, {"content", edges.dump()}}}}}}}.dump());
  });
  Commands cmd(v.root(), v.db(), testsupport::ScriptedEngine::python(), dlvtest::drafting_settings(http.url() + "/v1"));
  exec_sql(v.db(), "INSERT INTO entities_persons (id, case_id, name, person_role) VALUES ('p1', 'c1', '张三', '原告')");
  auto thin = cmd.call("generate_case_graph", {{"req", {{"case_id", "c1"}}}});
  ASSERT_TRUE(thin) << thin.error();
  EXPECT_EQ(Json(*thin)["status"], "insufficient_evidence");
  EXPECT_FALSE(Json(*thin)["missing_info"].empty());
  EXPECT_EQ(asked.load(), 0);

  auto forced = cmd.call("generate_case_graph", {{"req", {{"case_id", "c1"}, {"force", true}}}});
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_EQ(Json(*forced)["status"], "ready");
  // p2 is not in the database yet, so even the well-formed edge lacks its target. The status is
  // ready all the same: an empty graph is a valid result.
  EXPECT_EQ(Json(*forced)["edges"], Json::array()) << "no edge has two known ends";
  EXPECT_EQ(asked.load(), 1);

  exec_sql(v.db(), "INSERT INTO entities_persons (id, case_id, name, person_role) VALUES ('p2', 'c1', '李四', '被告')");
  auto ready = cmd.call("generate_case_graph", {{"req", {{"case_id", "c1"}}}});
  ASSERT_TRUE(ready) << ready.error();
  const Json g = Json(*ready);
  EXPECT_EQ(g["status"], "ready");
  EXPECT_EQ(g["quality_score"], 100);
  ASSERT_EQ(g["edges"].size(), 1u) << g.dump();
  // The chat answer carries just doc_id d3, so the title has to be looked up from the vault.
  EXPECT_EQ(g["edges"][0]["doc_title"], "转账发票");
  EXPECT_EQ(g["nodes"][1]["category"], "defendant");

  auto profile = cmd.call("get_case_profile", {{"caseId", "c1"}});
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(Json(*profile)["graph"]["edges"].size(), 1u);
  EXPECT_EQ(Json(*profile)["is_stale"], false);
  // Adding p3 without generating again leaves the graph behind the case's data, which flips
  // is_stale from false to true.
  exec_sql(v.db(), "INSERT INTO entities_persons (id, case_id, name, person_role) VALUES ('p3', 'c1', '王五', '第三人')");
  auto stale = cmd.call("get_case_profile", {{"caseId", "c1"}});
  ASSERT_TRUE(stale) << stale.error();
  EXPECT_EQ(Json(*stale)["is_stale"], true);
}

}  // namespace
