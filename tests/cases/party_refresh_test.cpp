/*
 * Checks the refresh that brings a case's persons up to the current party rules by running a
 * Python engine as a child process. A case is due when it has documents and an old or unreadable
 * version. A caller then takes the slot for that case in the shared AppState, runs the engine
 * under a time limit and gives the slot back. The tests swap the engine for a logging script, the
 * real core or a missing interpreter, and look at the processes, the slots and the vault
 * afterwards.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "cases/cases_fixture.h"
#include "db/party_rules.h"
#include "sidecar/party_refresh.h"
#include "support/process_probe.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using casetest::Commands;
using testsupport::ScriptedEngine;

// A scripted engine whose data root also holds the base schema and a vault.
struct Engine {
  // Members are built in this order and destroyed in reverse, so app goes before the engine whose
  // paths it was given.
  ScriptedEngine engine;
  std::shared_ptr<state::AppState> app;
  explicit Engine(const std::string& body, std::string python = ScriptedEngine::python()) : engine(body) {
    // The schema file has to be in place before ensure_schema runs, as that call is given this
    // root.
    fs::copy_file(testsupport::source_dir() / "core/schema.sql", engine.root() / "core/schema.sql");
    // GoogleTest's ASSERT macros cannot be used in a constructor, so a failure is recorded and
    // construction goes on.
    auto r = db::ensure_schema(engine.db_path(), engine.root());
    EXPECT_TRUE(r) << r.error();
    app = std::make_shared<state::AppState>(engine.root(), engine.db_path(), python);
  }
  // Opens its own connection for each call. A failed ASSERT leaves only this function, and the
  // calling test continues.
  void exec(const std::string& sql) const {
    auto c = db::open_conn(engine.db_path());
    ASSERT_TRUE(c);
    auto r = c->exec(sql);
    ASSERT_TRUE(r) << r.error();
  }
  std::vector<std::string> log() const {
    // A file that does not exist yet gives an empty list, which lets a test poll before the engine
    // has started.
    std::ifstream in(engine.root() / "runs.log");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
};

// Logs each run (argv, cwd, PYTHONPATH) and then sleeps `seconds`.
std::string logging_engine(double seconds) {
  // The with block closes the file before the sleep, so the line can be read while the engine is
  // still running. The log path is relative, so it lands in the engine root only if the process
  // was started there.
  return "with open('runs.log', 'a') as f:\n"
         "    f.write(json.dumps({'argv': sys.argv[1:], 'cwd': os.getcwd(), 'pp': os.environ.get('PYTHONPATH'),"
         " 'pid': os.getpid()}) + '\\n')\n"
         "time.sleep(" + std::to_string(seconds) + ")\n";
}

// Version 3 is below 8 and there is one document, which together make the case due.
constexpr const char* kDueCase =
    "INSERT INTO cases (id, name, party_rules_version) VALUES ('c1', 'A', 3);"
    "INSERT INTO documents (id, case_id) VALUES ('d1', 'c1');";

TEST(PartyRefresh, DueOnlyWithDocumentsAndAnOldOrUnreadableVersion) {
  struct Case { std::string sql; bool due; };
  // Without a document even version 7 is not due. Versions 8 and 9 are current, while text in
  // place of a number counts as old. The last row has a document but no case row, which is
  // possible only because foreign keys are switched off first, and it counts as due.
  const Case cases[] = {
      {"INSERT INTO cases (id, name, party_rules_version) VALUES ('c1', 'A', 7)", false},
      {std::string(kDueCase), true},
      {"INSERT INTO cases (id, name, party_rules_version) VALUES ('c1', 'A', 8); INSERT INTO documents (id, case_id) VALUES ('d', 'c1')", false},
      {"INSERT INTO cases (id, name, party_rules_version) VALUES ('c1', 'A', 9); INSERT INTO documents (id, case_id) VALUES ('d', 'c1')", false},
      {"INSERT INTO cases (id, name, party_rules_version) VALUES ('c1', 'A', 'eight'); INSERT INTO documents (id, case_id) VALUES ('d', 'c1')", true},
      {"PRAGMA foreign_keys = OFF; INSERT INTO documents (id, case_id) VALUES ('d', 'c1')", true},
  };
  for (const auto& c : cases) {
    casetest::CaseVault v;
    v.exec(c.sql);
    EXPECT_EQ(db::case_needs_party_rules_upgrade(v.db(), "c1"), c.due) << c.sql;
  }
  // A vault that cannot be opened gives false, so no run is started for it.
  EXPECT_FALSE(db::case_needs_party_rules_upgrade("/proc/no/such/vault.db", "c1"));
}

TEST(PartyRefresh, OneRunPerCaseWhileASecondCallerWaitsAndThenGoesOn) {
  // The sleep keeps the first run busy long enough for the second caller to arrive during it.
  Engine e(logging_engine(0.6));
  e.exec(kDueCase);
  // Each thread writes its own time point, and both are read only after the joins, so no lock is
  // needed.
  Clock::time_point first_done, second_done;
  std::thread first([&] {
    sidecar::upgrade_case_parties_if_needed(*e.app, "c1");
    first_done = Clock::now();
  });
  // The second caller starts once the first one's engine is running.
  const auto start = Clock::now();
  // The wait is bounded, so an engine that never starts fails the test instead of hanging it.
  while (e.log().empty() && Clock::now() - start < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::thread second([&] {
    sidecar::upgrade_case_parties_if_needed(*e.app, "c1");
    second_done = Clock::now();
  });
  first.join();
  second.join();
  // The script does not update the version, so the case is still due when the first run ends. One
  // log line therefore shows that a caller who waited returns without starting a run of its own.
  ASSERT_EQ(e.log().size(), 1u) << "only one engine process ran";
  // The times are taken after each call returns, on two threads that may be scheduled in either
  // order, hence the allowance of 100 ms.
  EXPECT_GE(second_done + std::chrono::milliseconds(100), first_done) << "the second caller waited for the first";
  EXPECT_TRUE(e.app->party_upgrade_cases.lock()->empty());

  auto run = util::Json::parse(e.log()[0]);
  EXPECT_EQ(run["argv"], (std::vector<std::string>{"--db", e.engine.db_path().string(), "extract", "--case-id", "c1",
                                                   "--mode", "rules", "--parties-only", "--reconcile"}));
  // Both sides are made canonical because a temporary directory may be reached through a symbolic
  // link.
  EXPECT_EQ(fs::canonical(run["cwd"].get<std::string>()), fs::canonical(e.engine.root()));
  EXPECT_EQ(run["pp"], e.engine.root().string());
}

TEST(PartyRefresh, ARunPastTheLimitIsKilledReapedAndReleased) {
  Engine e(logging_engine(60));
  e.exec(kDueCase);
  const auto start = Clock::now();
  // The script would sleep for 60 seconds, so returning within 10 shows that the 400 ms limit
  // ended it.
  sidecar::upgrade_case_parties_if_needed(*e.app, "c1", std::chrono::milliseconds(400));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  // On a loaded machine the engine may be killed before it logs anything.
  ASSERT_LE(e.log().size(), 1u);
  if (!e.log().empty()) {
    const pid_t pid = util::Json::parse(e.log()[0])["pid"].get<pid_t>();
    EXPECT_FALSE(testsupport::process_exists(pid)) << "killed and reaped: not even a zombie is left";
  }
  EXPECT_TRUE(testsupport::zombie_children().empty());
  EXPECT_TRUE(e.app->party_upgrade_cases.lock()->empty());
}

TEST(PartyRefresh, WaiterGivesUpAfterItsPollsAndABrokenLockGivesNoSlot) {
  // None of these paths exist: taking a slot needs only the state in memory.
  state::AppState app("/nonexistent", "/nonexistent/db", "python3");
  auto held = sidecar::acquire_party_upgrade_slot(app, "c1");
  ASSERT_TRUE(held);
  const auto start = Clock::now();
  // Five polls of 10 ms each make the 50 ms that the next check expects as the least wait.
  EXPECT_FALSE(sidecar::acquire_party_upgrade_slot(app, "c1", {std::chrono::milliseconds(10), 5}));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_TRUE(sidecar::acquire_party_upgrade_slot(app, "c2")) << "other cases run in parallel";
  // Dropping the guard is what frees the slot, so the same case can be taken again.
  held.reset();
  EXPECT_TRUE(sidecar::acquire_party_upgrade_slot(app, "c1"));

  try {
    // The guard is destroyed while the exception unwinds, which marks the lock as broken. After
    // that even c3, which nobody holds, gets no slot.
    auto g = app.party_upgrade_cases.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(sidecar::acquire_party_upgrade_slot(app, "c3"));
}

// The real engine reconciles a small vault; the overview then shows the result.
TEST(PartyRefresh, RealEngineReconcilesPersonsAndRecordsTheVersion) {
  testsupport::TempDir root;
  fs::copy(testsupport::source_dir() / "core", root / "core", fs::copy_options::recursive);
  fs::remove_all(root / "core/__pycache__");
  const fs::path db = root / "out/vault/tessorin.db";
  ASSERT_TRUE(db::ensure_schema(db, root.path()));
  auto conn = db::open_conn(db);
  ASSERT_TRUE(conn);
  // No version is given, so both cases start at the default and are due. The duplicates differ
  // only in white space and mix locked with unlocked rows. c2 holds a similar pair as a control,
  // since only c1 is opened.
  ASSERT_TRUE(conn->exec(
      "INSERT INTO cases (id, name) VALUES ('c1', 'A'), ('c2', 'B');"
      "INSERT INTO documents (id, case_id, doc_title) VALUES ('d1', 'c1', 'Doc'), ('d2', 'c2', 'Doc');"
      "INSERT INTO entities_persons (id, case_id, name, person_role, first_seen_doc_id, created_at, "
      "id_card_or_code, is_our_client, role_locked) VALUES "
      "('p1', 'c1', '张 三', 'plaintiff', 'd1', '2024-01-01', NULL, 0, 0),"
      "('p2', 'c1', '张   三', NULL, 'gone', '2024-01-02', '110', 1, 0),"
      "('p3', 'c1', '李四', 'excluded', NULL, '2024-01-01', NULL, 0, 1),"
      "('p4', 'c1', ' 李四 ', 'defendant', NULL, '2024-01-03', NULL, 0, 0),"
      "('p5', 'c1', '王五', 'witness', 'gone', '2024-01-01', NULL, 0, 1),"
      "('p6', 'c1', '王五', 'agent', NULL, '2024-01-02', NULL, 0, 1),"
      "('q1', 'c2', '张 三', NULL, NULL, '2024-01-01', NULL, 0, 0),"
      "('q2', 'c2', '张 三', NULL, NULL, '2024-01-02', NULL, 0, 0)"));

  Commands cmd(root.path(), db);
  // The refresh finishes before the overview is read, so this first answer already shows the
  // merged persons.
  auto overview = cmd.call("get_case_overview", {{"caseId", "c1"}});
  ASSERT_TRUE(overview) << overview.error();
  std::vector<std::string> shown;
  for (const auto& p : (*overview)["persons"]) shown.push_back(p["id"].get<std::string>());
  // p2 and p4 were merged away and p3 is hidden as excluded. The rest come in order of role:
  // agent, plaintiff, witness.
  EXPECT_EQ(shown, (std::vector<std::string>{"p6", "p1", "p5"})) << (*overview)["persons"].dump();

  auto row = [&](const std::string& id) {
    return conn->query_value<std::string>(
                   "SELECT COALESCE(person_role, 'NULL') || '|' || COALESCE(id_card_or_code, 'NULL') || '|' || "
                   "COALESCE(first_seen_doc_id, 'NULL') || '|' || is_our_client FROM entities_persons WHERE id = ?1", id)
        .value()
        .value_or("<gone>");
  };
  EXPECT_EQ(row("p1"), "plaintiff|110|d1|1") << "the duplicate's code and client flag move to the keeper";
  EXPECT_EQ(row("p2"), "<gone>");
  EXPECT_EQ(row("p3"), "excluded|NULL|NULL|0");
  EXPECT_EQ(row("p4"), "<gone>") << "the tombstone wins over an unlocked row of the same name";
  EXPECT_EQ(row("p5"), "witness|NULL|NULL|0") << "a link to a missing document is cleared";
  EXPECT_EQ(row("p6"), "agent|NULL|NULL|0") << "two locked rows of one name both stay";
  EXPECT_EQ(row("q2"), "NULL|NULL|NULL|0") << "another case is not touched";
  // The engine records the version itself, and the last check relies on that to find the case no
  // longer due.
  EXPECT_EQ(conn->query_value<std::int64_t>("SELECT party_rules_version FROM cases WHERE id = 'c1'").value(), 8);
  EXPECT_EQ(conn->query_value<std::int64_t>("SELECT party_rules_version FROM cases WHERE id = 'c2'").value(), 0);
  EXPECT_FALSE(db::case_needs_party_rules_upgrade(db, "c1"));
}

TEST(PartyRefresh, MissingEngineStillAnswersTheOverviewAndTriesAgainNextTime) {
  casetest::CaseVault v;
  v.exec(kDueCase);
  Commands cmd(v.root(), v.db(), "/nonexistent/python3");
  // The second pass shows that a failed start neither fails the overview nor blocks the next call
  // for the same case.
  for (int i = 0; i < 2; ++i) {
    auto a = cmd.call("get_case_overview", {{"caseId", "c1"}});
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ((*a)["case_summary"]["doc_count"], 1);
  }
  EXPECT_TRUE(db::case_needs_party_rules_upgrade(v.db(), "c1"));
}

}  // namespace
