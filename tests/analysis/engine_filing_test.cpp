// The folder exports, the audit and the case graph against the real engine
// on a fixture vault: a target holding the lawyer's files, a same-named
// file, links outward and another scheme's folders; a crash after every
// file step; the graph insufficient, forced, ready and then stale.
#include <gtest/gtest.h>

#include <map>

#include "analysis/analysis_fixture.h"
#include "deliverables/deliverables_fixture.h"
#include "proc_util/io.h"
#include "sidecar/candidate_scan.h"
#include "support/fake_http.h"
#include "support/temp_dir.h"

namespace {

using namespace analysistest;
using testsupport::read_file;

// Regular files below `dir` (path -> bytes), the export lock left out.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_symlink() || !e.is_regular_file()) continue;
    if (e.path().filename() == ".tessorin-export.lock") continue;
    files[fs::relative(e.path(), dir).string()] = read_file(e.path());
  }
  return files;
}

// A data root with the real engine; case c1 with a text file, a three-page
// PDF of which d2 is pages 2-3, and a text-only document.
class FilingVault {
 public:
  FilingVault() {
    install_engine(root());
    fs::create_directories(db().parent_path());
    fs::create_directories(root() / "files");
    auto r = db::ensure_schema(db(), root());
    EXPECT_TRUE(r) << r.error();
    dlvtest::python_json(root(), R"PY(
import fitz, hashlib, json, sqlite3
open('files/r1.txt', 'wb').write(b'contract bytes \x00\xff')
d = fitz.open()
for i in range(3): d.new_page().insert_text((50, 50), 'page %d' % (i + 1))
d.save('files/r2.pdf')
h = lambda p: hashlib.sha256(open(p, 'rb').read()).hexdigest()
c = sqlite3.connect('out/vault/tessorin.db')
c.execute("INSERT INTO cases (id, name, party_rules_version) VALUES ('c1', 'Loan', 8)")
c.execute("INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash) VALUES "
          "('r1', 'c1', 'a.txt', 'files/r1.txt', ?), ('r2', 'c1', 'b.pdf', 'files/r2.pdf', ?)",
          (h('files/r1.txt'), h('files/r2.pdf')))
c.execute("INSERT INTO documents (id, case_id, doc_title, raw_file_id, page_start, page_end, created_at) VALUES "
          "('d1', 'c1', '借款合同', 'r1', NULL, NULL, '1'), ('d2', 'c1', '一审判决', 'r2', 2, 3, '2'), "
          "('d3', 'c1', '转账发票', NULL, NULL, NULL, '3')")
c.execute("INSERT INTO blocks (id, case_id, doc_id, block_index, content_text) VALUES ('b1', 'c1', 'd3', 0, '发票 100 元')")
c.commit()
print('{}'))PY",
                         {});
  }
  fs::path root() const { return dir_.path(); }
  fs::path db() const { return root() / "out" / "vault" / "tessorin.db"; }
  // Runs the engine directly; `fault` steps before it is killed (-1: none).
  proc_util::Output engine(const std::vector<std::string>& args, const std::string& input, int fault = -1) const {
    proc_util::Command cmd(testsupport::ScriptedEngine::python());
    cmd.arg("-m").arg("core.cli").arg("--db").arg(db().string()).arg("--vault-root").arg(root().string());
    for (const auto& a : args) cmd.arg(a);
    cmd.dir(root());
    cmd.env("PYTHONDONTWRITEBYTECODE", "1");
    if (fault >= 0) cmd.env("TESSORIN_EXPORT_FAULT_AFTER_STEPS", std::to_string(fault));
    cmd.in = cmd.out = cmd.err = proc_util::Stdio::Pipe;
    auto child = proc_util::spawn(cmd);
    EXPECT_TRUE(child) << child.error();
    auto out = proc_util::collect(*child, input);
    EXPECT_TRUE(out) << out.error();
    return out ? *out : proc_util::Output{};
  }
  std::vector<std::string> export_args(const fs::path& target) const {
    return {"filing-export", "--case-id", "c1", "--target-dir", target.string(), "--config-stdin"};
  }
  std::string raw(const char* name) const { return read_file(root() / "files" / name); }

 private:
  testsupport::TempDir dir_;
};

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
  EXPECT_EQ(read_file(t / "03 我方证据" / "借款合同 (2).txt"), v.raw("r1.txt"));
  EXPECT_EQ(read_file(t / "10 财务票据" / "转账发票.md"), "发票 100 元\n");
  EXPECT_TRUE(fs::is_symlink(t / "03 我方证据" / "外链.txt"));
  EXPECT_EQ(snapshot(outside.path()), before_outside) << "nothing written through a link";

  std::set<std::string> excluded, hashes;
  sidecar::load_manifest_exclusions(t / "03 我方证据", excluded, hashes);
  std::vector<std::string> names;
  for (const auto& p : excluded) names.push_back(fs::path(p).filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"借款合同 (2).txt"}) << "the scan skips what the export wrote, only that";

  // Again: everything kept in place, nothing new.
  const auto first = snapshot(t);
  auto again = cmd.call("export_case_folders", {{"req", {{"case_id", "c1"}, {"target_dir", t.string()}}}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(Json(*again)["written"], 0);
  EXPECT_EQ(snapshot(t), first);
}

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

  for (const fs::path& bad : {v.root() / "exports", out / "missing" / "t"}) {
    auto refused = v.engine(v.export_args(bad), "{}");
    EXPECT_EQ(refused.status.code, 1) << bad << refused.out;
    EXPECT_FALSE(fs::exists(bad)) << bad;
  }
}

TEST(EngineFilingExport, RawFileChangedSinceImportIsSkippedNotCopied) {
  FilingVault v;
  testsupport::TempDir out;
  std::ofstream(v.root() / "files" / "r1.txt", std::ios::binary) << "tampered";
  auto r = v.engine(v.export_args(out / "t"), "{}");
  ASSERT_TRUE(r.status.success()) << r.err;
  const Json a = Json::parse(r.out);
  EXPECT_EQ(a["skipped"].size(), 1u) << a.dump();
  EXPECT_EQ(a["skipped"][0]["doc_id"], "d1");
  EXPECT_EQ(a["exported_docs"], 2);
  for (const auto& [path, bytes] : snapshot(out / "t")) {
    EXPECT_EQ(path.find("借款合同"), std::string::npos) << path;
    EXPECT_EQ(path.find(".tessorin-tmp-"), std::string::npos) << path;
  }
}

TEST(EngineFilingExport, CrashAfterEveryFileStepLosesNothingAndARerunFinishes) {
  FilingVault v;
  testsupport::TempDir out;
  const std::string move_d1 = R"({"folder_overrides": {"d1": "07"}})";
  // Two exports, the second moving d1's file and writing its new text.
  auto first = [&](const fs::path& t) {
    exec_sql(v.db(), "DELETE FROM blocks WHERE id = 'b9'");
    ASSERT_TRUE(v.engine(v.export_args(t), "{}").status.success());
    exec_sql(v.db(), "INSERT INTO blocks (id, case_id, doc_id, block_index, content_text) VALUES "
                     "('b9', 'c1', 'd1', 0, '借款十万元')");
  };
  first(out / "ref");
  ASSERT_TRUE(v.engine(v.export_args(out / "ref"), move_d1).status.success());
  const auto want = snapshot(out / "ref");
  const std::string contract = v.raw("r1.txt");
  bool finished = false;
  for (int n = 0; !finished && n < 60; ++n) {
    const fs::path t = out / ("t" + std::to_string(n));
    out.write("t" + std::to_string(n) + "/03 我方证据/lawyer.txt", "mine");
    first(t);
    const auto crashed = v.engine(v.export_args(t), move_d1, n);
    finished = crashed.status.success();
    if (!finished) {
      EXPECT_EQ(crashed.status.signal, 9) << n << crashed.err;
      const auto files = snapshot(t);
      EXPECT_EQ(files.at("03 我方证据/lawyer.txt"), "mine");
      const bool at_old = files.contains("03 我方证据/借款合同.txt");
      const bool at_new = files.contains("07 代理意见/借款合同.txt");
      EXPECT_TRUE(at_old || at_new) << "step " << n << ": the contract is at its old or new place";
      if (at_old) EXPECT_EQ(files.at("03 我方证据/借款合同.txt"), contract);
      if (at_new) EXPECT_EQ(files.at("07 代理意见/借款合同.txt"), contract);
      EXPECT_EQ(files.at("05 法院文书/一审判决.pdf"), want.at("05 法院文书/一审判决.pdf"));
      if (n > 0) {
        const std::string journal = read_file(t / ".tessorin-export-journal.jsonl");
        EXPECT_NE(journal.find("借款合同.txt"), std::string::npos) << "the journal names the step: " << journal;
      }
    }
    auto rerun = v.engine(v.export_args(t), move_d1);
    ASSERT_TRUE(rerun.status.success()) << rerun.err;
    auto got = snapshot(t);
    EXPECT_EQ(got.erase("03 我方证据/lawyer.txt"), 1u);
    EXPECT_EQ(got, want) << "step " << n << ": the rerun ends as an uninterrupted export";
  }
  EXPECT_TRUE(finished) << "the fault hook let the export end once N passed its steps";
}

TEST(EngineFilingAudit, ReadOnlyWalkAndAReportUnderAFreeName) {
  FilingVault v;
  testsupport::TempDir out;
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
  EXPECT_EQ(Json(*forced)["edges"], Json::array()) << "no edge has two known ends";
  EXPECT_EQ(asked.load(), 1);

  exec_sql(v.db(), "INSERT INTO entities_persons (id, case_id, name, person_role) VALUES ('p2', 'c1', '李四', '被告')");
  auto ready = cmd.call("generate_case_graph", {{"req", {{"case_id", "c1"}}}});
  ASSERT_TRUE(ready) << ready.error();
  const Json g = Json(*ready);
  EXPECT_EQ(g["status"], "ready");
  EXPECT_EQ(g["quality_score"], 100);
  ASSERT_EQ(g["edges"].size(), 1u) << g.dump();
  EXPECT_EQ(g["edges"][0]["doc_title"], "转账发票");
  EXPECT_EQ(g["nodes"][1]["category"], "defendant");

  auto profile = cmd.call("get_case_profile", {{"caseId", "c1"}});
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(Json(*profile)["graph"]["edges"].size(), 1u);
  EXPECT_EQ(Json(*profile)["is_stale"], false);
  exec_sql(v.db(), "INSERT INTO entities_persons (id, case_id, name, person_role) VALUES ('p3', 'c1', '王五', '第三人')");
  auto stale = cmd.call("get_case_profile", {{"caseId", "c1"}});
  ASSERT_TRUE(stale) << stale.error();
  EXPECT_EQ(Json(*stale)["is_stale"], true);
}

}  // namespace
