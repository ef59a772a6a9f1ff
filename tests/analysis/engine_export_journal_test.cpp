// The folder export's journal, names and lock against the real engine: a
// journal planted in a shared folder, an export killed or failing after
// every file step, a title longer than a file name may be, and exports
// into one folder at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "analysis/filing_vault.h"
#include "sidecar/candidate_scan.h"

namespace {

using namespace analysistest;

const std::string kJournal = ".tessorin-export-journal.jsonl";
const std::string kLock = ".tessorin-export.lock";

// Names below `dir` that an export leaves only while it runs or was killed.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name == kJournal || name == kLock || name.starts_with(".tessorin-tmp-")) found.push_back(name);
  }
  return found;
}

std::set<std::string> listed(const fs::path& folder) {
  std::set<std::string> excluded, hashes;
  sidecar::load_manifest_exclusions(folder, excluded, hashes);
  std::set<std::string> names;
  for (const auto& p : excluded) names.insert(fs::path(p).filename().string());
  return names;
}

TEST(EngineExportJournal, PlantedJournalNeverDeletesNorListsTheLawyersFiles) {
  FilingVault v;
  testsupport::TempDir out, outside;
  outside.write("keep.txt", "outside");
  struct stat contract {};
  const std::string sha(64, 'a');
  auto plant = [&](const fs::path& t) {
    out.write((fs::relative(t, out.path()) / "Contract-final.docx").string(), "the contract");
    out.write((fs::relative(t, out.path()) / "team/budget.xlsx").string(), "the budget");
    ASSERT_EQ(::stat((t / "Contract-final.docx").c_str(), &contract), 0);
    const std::string ino = std::to_string(contract.st_ino), dev = std::to_string(contract.st_dev);
    std::ofstream(t / kJournal)
        << R"({"op":"place","dir":"","tmp":"Contract-final.docx","name":"x"})" "\n"
        << R"({"op":"place","dir":"team","tmp":"budget.xlsx","name":"x"})" "\n"
        << R"({"op":"placed","dir":"","tmp":".tessorin-tmp-0123456789abcdef","name":"Contract-final.docx","sha256":")"
        << sha << R"(","dev":1,"ino":2})" "\n"
        << R"({"op":"moved","src_dir":"team","src":"budget.xlsx","dir":"","name":"Contract-final.docx","sha256":")"
        << sha << R"(","dev":1,"ino":2})" "\n"
        << R"({"op":"move","src_dir":"","src":"Contract-final.docx","dir":"team","name":"budget.xlsx","dev":)" << dev
        << R"(,"ino":)" << ino << R"(,"sha256":")" << sha << "\"}\n"
        << R"({"op":"place","dir":"../)" << outside.path().filename().string()
        << R"(","tmp":".tessorin-tmp-0123456789abcdef","name":"keep.txt"})" "\n"
        << R"({"op":"place","dir":"made/by/recovery","tmp":".tessorin-tmp-0123456789abcdef","name":"x"})" "\n";
  };
  auto intact = [&](const fs::path& t, const std::string& what) {
    EXPECT_EQ(read_file(t / "Contract-final.docx"), "the contract") << what;
    EXPECT_EQ(read_file(t / "team/budget.xlsx"), "the budget") << what;
    EXPECT_EQ(read_file(outside / "keep.txt"), "outside") << what;
    EXPECT_FALSE(fs::exists(t / "made")) << what << ": recovery makes no folder";
    EXPECT_FALSE(listed(t).contains("Contract-final.docx")) << what << ": an ignored line is never recorded";
    EXPECT_TRUE(listed(t / "team").empty()) << what;
    EXPECT_EQ(leftovers(t), std::vector<std::string>{}) << what;
  };

  Commands cmd(v.root(), v.db());
  const fs::path shared = out / "shared";
  plant(shared);
  auto r = cmd.call("export_case_folders", {{"req", {{"case_id", "c1"}, {"target_dir", shared.string()}}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(Json(*r)["status"], "ok");
  EXPECT_EQ(Json(*r)["recovered_steps"], 0);
  EXPECT_EQ(Json(*r)["exported_docs"], 3);
  intact(shared, "export");

  const fs::path audited = out / "audited";
  plant(audited);
  auto a = cmd.call("audit_case_folder", {{"req", {{"target_dir", audited.string()}, {"write_report", true}}}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(fs::exists(Json(*a)["report_path"].get<std::string>()));
  intact(audited, "audit with a written report");
}

// An export that is killed, or whose step fails, after each file step in
// turn: the lawyer's file and the contract are never lost; a failed step
// is undone at once (no journal, temporary file or lock is left), a killed
// one is finished by the next export; either way the next export ends as an
// uninterrupted one.
TEST(EngineExportJournal, InterruptedOrFailedStepLosesNothingAndTheNextExportFinishes) {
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
  for (const std::string kind : {"kill", "raise"}) {
    bool finished = false;
    int recovered = 0;
    for (int n = 0; !finished && n < 60; ++n) {
      const std::string name = kind + std::to_string(n);
      const fs::path t = out / name;
      out.write(name + "/03 我方证据/lawyer.txt", "mine");
      first(t);
      const auto broken = v.engine(v.export_args(t), move_d1, n, kind);
      finished = broken.status.success();
      if (!finished) {
        const std::string at = kind + " at step " + std::to_string(n);
        if (kind == "kill") {
          EXPECT_EQ(broken.status.signal, 9) << at << broken.err;
          if (n > 0) {
            EXPECT_NE(read_file(t / kJournal).find("借款合同.txt"), std::string::npos) << at;
          }
        } else {
          EXPECT_EQ(broken.status.code, 1) << at;
          EXPECT_NE(broken.err.find("injected export fault"), std::string::npos) << at << broken.err;
          EXPECT_EQ(leftovers(t), std::vector<std::string>{}) << at << ": the failed step was undone";
        }
        const auto files = snapshot(t);
        EXPECT_EQ(files.at("03 我方证据/lawyer.txt"), "mine") << at;
        const bool at_old = files.contains("03 我方证据/借款合同.txt");
        const bool at_new = files.contains("07 代理意见/借款合同.txt");
        EXPECT_TRUE(at_old || at_new) << at << ": the contract is at its old or new place";
        if (at_old) {
          EXPECT_EQ(files.at("03 我方证据/借款合同.txt"), contract) << at;
        }
        if (at_new) {
          EXPECT_EQ(files.at("07 代理意见/借款合同.txt"), contract) << at;
        }
      }
      auto rerun = v.engine(v.export_args(t), move_d1);
      ASSERT_TRUE(rerun.status.success()) << rerun.err;
      recovered += Json::parse(rerun.out)["recovered_steps"].get<int>();
      auto got = snapshot(t);
      EXPECT_EQ(got.erase("03 我方证据/lawyer.txt"), 1u);
      EXPECT_EQ(got, want) << kind << " at step " << n << ": the rerun ends as an uninterrupted export";
    }
    EXPECT_TRUE(finished) << kind << ": the fault hook let the export end once N passed its steps";
    if (kind == "kill") {
      EXPECT_GT(recovered, 0) << "a killed export's steps were finished by the next one";
    } else {
      EXPECT_EQ(recovered, 0) << "a failed step leaves nothing to recover";
    }
  }
}

// A title of 100 Chinese characters is 300 bytes: its files are named
// within 255 bytes, " (n)" included, and every later export goes through.
TEST(EngineExportJournal, HundredCharacterTitleNoLongerBreaksEveryLaterExport) {
  FilingVault v;
  testsupport::TempDir out;
  auto chars = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "证";
    return s;
  };
  exec_sql(v.db(), "UPDATE documents SET doc_title = '" + chars(100) + "' WHERE id IN ('d1', 'd3')");
  // Such a title files under 13; the lawyer has a file there of the name
  // the contract gets (as many characters as fit with ".txt").
  const std::string folder = "t/13 其他材料/";
  out.write(folder + chars(83) + ".txt", "the lawyer's own file of that name");

  Commands cmd(v.root(), v.db());
  const Json req{{"req", {{"case_id", "c1"}, {"target_dir", (out / "t").string()}}}};
  auto r = cmd.call("export_case_folders", req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(Json(*r)["skipped"], Json::array());
  EXPECT_EQ(Json(*r)["exported_docs"], 3);
  EXPECT_EQ(read_file(out / (folder + chars(83) + ".txt")), "the lawyer's own file of that name");
  EXPECT_EQ(read_file(out / (folder + chars(82) + " (2).txt")), v.raw("r1.txt"))
      << "the stem gives way to the suffix; the extension stays";
  EXPECT_EQ(read_file(out / (folder + chars(84) + ".md")), "发票 100 元\n");
  for (const auto& [path, bytes] : snapshot(out / "t"))
    EXPECT_LE(fs::path(path).filename().string().size(), 255u) << path;

  auto again = cmd.call("export_case_folders", req);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(Json(*again)["written"], 0);
  EXPECT_EQ(Json(*again)["kept"], 3);
  EXPECT_EQ(leftovers(out / "t"), std::vector<std::string>{});
}

// Three exports into one folder at once take turns: the lock file goes with
// each holder, and a taker that locked a file no longer named so opens the
// lock anew. The folder ends as after one export; no lock is left.
TEST(EngineExportJournal, ExportsIntoOneFolderAtOnceTakeTurnsAndLeaveNoLock) {
  FilingVault v;
  testsupport::TempDir out;
  ASSERT_TRUE(v.engine(v.export_args(out / "ref"), "{}").status.success());
  const auto want = snapshot(out / "ref");
  for (int round = 0; round < 3; ++round) {
    const fs::path t = out / ("t" + std::to_string(round));
    std::vector<proc_util::Output> runs(3);
    std::vector<std::thread> threads;
    for (auto& run : runs) threads.emplace_back([&] { run = v.engine(v.export_args(t), "{}"); });
    for (auto& th : threads) th.join();
    int written = 0;
    for (const auto& run : runs) {
      ASSERT_TRUE(run.status.success()) << run.err;
      written += Json::parse(run.out)["written"].get<int>();
    }
    EXPECT_EQ(written, 3) << "round " << round << ": each file written once";
    EXPECT_EQ(snapshot(t), want) << "round " << round;
    EXPECT_EQ(leftovers(t), std::vector<std::string>{});
  }
}

}  // namespace
