// The folder export's journal, names and lock against the real engine: a
// journal planted in a shared folder, an export killed or failing after
// every file step, a title longer than a file name may be, and exports
// into one folder at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "analysis/filing_vault.h"
#include "sidecar/candidate_scan.h"
#include "support/write_bounds.h"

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

// The journal keys an export keeps in the vault's runs folder.
std::size_t keys_kept(const FilingVault& v) {
  const fs::path keys = v.db().parent_path() / "runs" / ".export-journals";
  if (!fs::exists(keys)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(keys), fs::directory_iterator()));
}

std::set<std::string> listed(const fs::path& folder) {
  std::set<std::string> excluded, hashes;
  sidecar::load_manifest_exclusions(folder, excluded, hashes);
  std::set<std::string> names;
  for (const auto& p : excluded) names.insert(fs::path(p).filename().string());
  return names;
}

// The number of temporary files below `dir`.
std::size_t temps_in(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& name : leftovers(dir)) n += name.starts_with(".tessorin-tmp-");
  return n;
}

// An export killed after writing its first batch's three temporary files
// and linking the first: its journal, its key and the three files stay.
void kill_after_the_temporary_files(const FilingVault& v, const fs::path& t) {
  const auto killed = v.engine(v.export_args(t), "{}", 3);
  ASSERT_EQ(killed.status.signal, 9) << killed.err;
  ASSERT_TRUE(fs::exists(t / kJournal));
  ASSERT_EQ(temps_in(t), 3u);
  ASSERT_EQ(keys_kept(v), 1u);
}

// Forgeries in a shared folder `t`: the lawyer's contract hard linked as
// Scan.docx with a "move" line naming the contract and that inode (recovery
// unlinked Contract-final.docx), and a "placed" line carrying the device and
// inode of team/budget.xlsx, which anyone can stat (the budget was recorded
// in the manifest as an export, so the scan skipped it for good). The
// journal begins with a token of the right form that no key in the vault
// holds. Its text.
std::string plant_forged_journal(const testsupport::TempDir& out, const fs::path& t) {
  out.write((fs::relative(t, out.path()) / "Contract-final.docx").string(), "the contract");
  out.write((fs::relative(t, out.path()) / "team/budget.xlsx").string(), "the budget");
  EXPECT_EQ(::link((t / "Contract-final.docx").c_str(), (t / "Scan.docx").c_str()), 0);
  struct stat contract {}, budget {};
  EXPECT_EQ(::stat((t / "Contract-final.docx").c_str(), &contract), 0);
  EXPECT_EQ(::stat((t / "team/budget.xlsx").c_str(), &budget), 0);
  const std::string sha(64, 'a');
  std::ostringstream journal;
  journal << R"({"token": "0123456789abcdef0123456789abcdef"})" "\n"
          << R"({"op": "move", "src_dir": "", "src": "Contract-final.docx", "dir": "", "name": "Scan.docx", "dev": )"
          << contract.st_dev << R"(, "ino": )" << contract.st_ino << R"(, "sha256": ")" << sha << "\"}\n"
          << R"({"op": "placed", "dir": "team", "tmp": ".tessorin-tmp-0123456789abcdef", "name": "budget.xlsx", "dev": )"
          << budget.st_dev << R"(, "ino": )" << budget.st_ino << R"(, "sha256": ")" << sha << "\"}\n";
  fs::remove(t / kJournal);  // a file of its own, not a rewrite of one there
  std::ofstream(t / kJournal) << journal.str();
  return journal.str();
}

// A forged journal changed nothing: both names of the contract stay, nothing
// of it is recorded, and it is left in place as it was.
void expect_forgery_ignored(const fs::path& t, const std::string& journal) {
  EXPECT_EQ(read_file(t / "Contract-final.docx"), "the contract");
  struct stat now {};
  ASSERT_EQ(::stat((t / "Contract-final.docx").c_str(), &now), 0);
  EXPECT_EQ(now.st_nlink, 2u) << "both names stay";
  EXPECT_FALSE(listed(t / "team").contains("budget.xlsx")) << "the budget is no export";
  EXPECT_FALSE(listed(t).contains("Scan.docx"));
  EXPECT_EQ(read_file(t / kJournal), journal) << "left in place as it was";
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
    EXPECT_EQ(read_file(t / kJournal).find(R"({"op":"place","dir":"","tmp":"Contract-final.docx")"), 0u)
        << what << ": a journal no key names is left as it is";
    EXPECT_EQ(read_file(t / "Contract-final.docx"), "the contract") << what;
    EXPECT_EQ(read_file(t / "team/budget.xlsx"), "the budget") << what;
    EXPECT_EQ(read_file(outside / "keep.txt"), "outside") << what;
    EXPECT_FALSE(fs::exists(t / "made")) << what << ": recovery makes no folder";
    EXPECT_FALSE(listed(t).contains("Contract-final.docx")) << what << ": an ignored line is never recorded";
    EXPECT_TRUE(listed(t / "team").empty()) << what;
    EXPECT_EQ(leftovers(t), std::vector<std::string>{kJournal}) << what;
    EXPECT_EQ(keys_kept(v), 0u) << what;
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
            EXPECT_EQ(fs::status(t / kJournal).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
                << at;
            EXPECT_EQ(keys_kept(v), 1u) << at << ": the journal's key is kept in the vault";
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
      EXPECT_EQ(keys_kept(v), 0u) << kind << " at step " << n << ": the key went with its journal";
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

// A forged journal (plant_forged_journal) is never read, and stays as it was.
TEST(EngineExportJournal, ForgedJournalIsIgnoredAndLeftInPlace) {
  FilingVault v;
  testsupport::TempDir out;
  Commands cmd(v.root(), v.db());
  struct Case {
    std::string command;
    Json req;
  };
  const fs::path shared = out / "shared", audited = out / "audited";
  const Case cases[] = {
      {"export_case_folders", {{"case_id", "c1"}, {"target_dir", shared.string()}}},
      {"audit_case_folder", {{"target_dir", audited.string()}, {"write_report", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const fs::path t = c.req["target_dir"].get<std::string>();
    const std::string journal = plant_forged_journal(out, t);

    auto r = cmd.call(c.command, {{"req", c.req}});
    ASSERT_TRUE(r) << r.error();
    if (c.command == "export_case_folders") {
      EXPECT_EQ(Json(*r)["recovered_steps"], 0);
    }
    expect_forgery_ignored(t, journal);
    EXPECT_EQ(keys_kept(v), 0u);
  }
}

// A full target: the export answered status "ok" with 0 files and an English
// skip reason "[Errno 28] …". A write the target refuses now fails the export
// in Chinese, naming the folder written; the files placed before it stay
// recorded in the manifests, so the next export keeps them. The refusal of a
// full file system, where one can be mounted here, and of a bound on the
// size of a file.
TEST(EngineExportJournal, FullTargetFailsTheExportInChineseAndWhatWasPlacedStaysRecorded) {
  FilingVault v;
  std::string ledger;
  for (int i = 0; i < 10000; ++i) ledger += "2024-01-02 转账 100 元\n";
  std::ofstream(v.root() / "files" / "r4.txt", std::ios::binary) << ledger;
  exec_sql(v.db(), "INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash) VALUES "
                   "('r4', 'c1', 'ledger.txt', 'files/r4.txt', '')");
  exec_sql(v.db(), "INSERT INTO documents (id, case_id, doc_title, raw_file_id, created_at) VALUES "
                   "('d4', 'c1', '转账流水', 'r4', '4')");
  testsupport::TempDir out, bin;
  for (const auto& bound : testsupport::write_refusals(bin.path(), 64 * 1024)) {
    SCOPED_TRACE(bound.name);
    const fs::path disk = out / bound.name, t = disk / "t";
    fs::create_directories(disk);
    auto small = bound.mount ? testsupport::SmallFileSystem::mount(disk, 64 * 1024) : nullptr;
    Commands cmd(v.root(), v.db(), bound.python);
    const Json req{{"req", {{"case_id", "c1"}, {"target_dir", t.string()}}}};
    auto r = cmd.call("export_case_folders", req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "导出实体案卷失败: 无法写入导出文件夹 " + t.string() + "/10 财务票据 (" + bound.reason + ")");
    const auto files = snapshot(t);
    for (const char* placed : {"03 我方证据/借款合同.txt", "05 法院文书/一审判决.pdf", "10 财务票据/转账发票.md"}) {
      EXPECT_TRUE(files.contains(placed)) << placed;
      EXPECT_TRUE(listed(t / fs::path(placed).parent_path()).contains(fs::path(placed).filename().string())) << placed;
    }
    EXPECT_FALSE(files.contains("10 财务票据/转账流水.txt"));
    EXPECT_EQ(leftovers(t), std::vector<std::string>{});
    EXPECT_EQ(keys_kept(v), 0u);
    if (!bound.mount) {
      auto next = Commands(v.root(), v.db()).call("export_case_folders", req);
      ASSERT_TRUE(next) << next.error();
      EXPECT_EQ(Json(*next)["kept"], 3);
      EXPECT_EQ(Json(*next)["written"], 1);
    }
  }
}

// The data root's folders are the user's to place: `runs` or its keys'
// folder a link to a folder elsewhere broke every folder export with
// "无法写入运行文件夹 …/runs (Not a directory)". The link is followed (the key
// of a killed export is kept and found through it); a link to nowhere is
// refused for what it is.
TEST(EngineExportJournal, RunsFolderOrKeysFolderLinkedElsewhereNoLongerBreaksFolderExports) {
  for (const char* linked : {"runs", "runs/.export-journals"}) {
    SCOPED_TRACE(linked);
    FilingVault v;
    testsupport::TempDir out, user;
    const fs::path link = v.db().parent_path() / linked;
    fs::create_directories(link.parent_path());
    fs::create_directory(user / "kept");
    fs::create_directory_symlink(user / "kept", link);
    const fs::path t = out / "t";
    kill_after_the_temporary_files(v, t);
    EXPECT_FALSE(fs::is_empty(user / "kept")) << "the key lies where the link leads";

    Commands cmd(v.root(), v.db());
    auto r = cmd.call("export_case_folders", {{"req", {{"case_id", "c1"}, {"target_dir", t.string()}}}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(Json(*r)["exported_docs"], 3);
    EXPECT_EQ(leftovers(t), std::vector<std::string>{});
    EXPECT_EQ(keys_kept(v), 0u);
    EXPECT_TRUE(fs::is_symlink(link)) << "the user's link stays";

    fs::remove(link);
    fs::create_directory_symlink(user / "gone", link);
    auto refused = cmd.call("export_case_folders", {{"req", {{"case_id", "c1"}, {"target_dir", (out / "u").string()}}}});
    ASSERT_FALSE(refused);
    const fs::path place = v.db().parent_path() / "runs";
    EXPECT_EQ(refused.error(), "导出实体案卷失败: 无法写入运行文件夹 " + place.string() + " (No such file or directory)");
  }
}

// A killed export's journal moved out of its folder (by the lawyer, a sync
// tool) left its three temporary files there for good: the key names them,
// and the next export removes them with the key.
TEST(EngineExportJournal, JournalMovedAwayLeavesNoTemporaryFilesAtTheNextExport) {
  FilingVault v;
  testsupport::TempDir out, elsewhere;
  const fs::path t = out / "t";
  kill_after_the_temporary_files(v, t);
  fs::rename(t / kJournal, elsewhere / "journal");

  Commands cmd(v.root(), v.db());
  auto r = cmd.call("export_case_folders", {{"req", {{"case_id", "c1"}, {"target_dir", t.string()}}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(Json(*r)["recovered_steps"], 0);
  EXPECT_EQ(leftovers(t), std::vector<std::string>{});
  EXPECT_EQ(keys_kept(v), 0u);
  EXPECT_TRUE(fs::exists(elsewhere / "journal")) << "the moved journal is left where it went";
}

// A killed export's key stays in the vault, naming its journal. A forged
// journal (plant_forged_journal) put in under that name is not the key's:
// nothing of it is read, it stays as it is, and the key goes.
TEST(EngineExportJournal, JournalSwappedInUnderTheNameALeftoverKeyNamesIsIgnored) {
  FilingVault v;
  testsupport::TempDir out;
  const fs::path t = out / "t";
  kill_after_the_temporary_files(v, t);
  const std::string journal = plant_forged_journal(out, t);

  Commands cmd(v.root(), v.db());
  auto r = cmd.call("export_case_folders", {{"req", {{"case_id", "c1"}, {"target_dir", t.string()}}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(Json(*r)["recovered_steps"], 0);
  expect_forgery_ignored(t, journal);
  EXPECT_EQ(keys_kept(v), 0u);
  EXPECT_EQ(temps_in(t), 0u);
}

}  // namespace
