// Case tool, analysis and chat tests: a scripted engine on a real vault that
// records each run and answers as the test plans it, a data root holding the
// real engine, and the command table with the events of its jobs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "cases/cases_fixture.h"
#include "db/vault.h"
#include "deliverables/deliverables_fixture.h"
#include "support/scripted_engine.h"

namespace analysistest {

namespace fs = std::filesystem;
using casetest::Commands;
using casetest::text_of;
using util::Json;
using util::OrderedJson;

// Runs SQL on a vault file; a failure fails the test.
inline void exec_sql(const fs::path& db, const std::string& sql) {
  auto c = db::open_conn(db);
  ASSERT_TRUE(c) << c.error();
  auto r = c->exec(sql);
  ASSERT_TRUE(r) << r.error();
}

// The first value a query gives, as text; "<null>" for NULL or no row.
inline std::string sql_value(const fs::path& db, const std::string& sql) {
  auto c = db::open_conn(db);
  auto v = c->query_value<std::optional<std::string>>(sql);
  return v && *v && **v ? ***v : std::string("<null>");
}

// Copies the real engine (core/) into a data root.
inline void install_engine(const fs::path& root) {
  fs::create_directories(root / "core");
  for (const auto& entry : fs::recursive_directory_iterator(testsupport::source_dir() / "core")) {
    const auto rel = fs::relative(entry.path(), testsupport::source_dir() / "core");
    if (rel.string().find("__pycache__") != std::string::npos) continue;
    if (entry.is_directory()) fs::create_directories(root / "core" / rel);
    else fs::copy_file(entry.path(), root / "core" / rel);
  }
}

// `core.cli` appends {argv, pp, stdin, start, end} of each run to calls.jsonl
// in the data root, then follows plan.json for its sub-command:
// {"<sub>": {"out": TEXT, "err": TEXT, "code": N, "sleep": SECONDS}}; a
// sub-command without a plan prints {"engine": "<sub>"}.
class ToolEngine {
 public:
  ToolEngine()
      : engine_(R"(
args = sys.argv[1:]
sub = args[args.index("--vault-root") + 2] if "--vault-root" in args else args[2]
data = sys.stdin.read()
start = time.time()
try:
    todo = json.load(open("plan.json", encoding="utf-8")).get(sub)
except FileNotFoundError:
    todo = None
todo = todo or {"out": json.dumps({"engine": sub})}
time.sleep(todo.get("sleep", 0))
with open("calls.jsonl", "a", encoding="utf-8") as f:
    f.write(json.dumps({"argv": args, "pp": os.environ.get("PYTHONPATH"), "stdin": data, "start": start,
                        "end": time.time()}) + "\n")
sys.stdout.write(todo.get("out", "")); sys.stderr.write(todo.get("err", ""))
sys.exit(todo.get("code", 0)))") {
    fs::copy_file(testsupport::source_dir() / "core/schema.sql", root() / "core/schema.sql");
    auto r = db::ensure_schema(db(), root());
    EXPECT_TRUE(r) << r.error();
    exec("INSERT INTO cases (id, name, party_rules_version) VALUES ('c1', 'Loan', 8), ('c2', 'Other', 8);"
         "INSERT INTO documents (id, case_id) VALUES ('d1', 'c1'), ('d2', 'c1'), ('x1', 'c2');"
         "UPDATE cases SET redaction_scanned_at = '2024-01-01', redaction_scanned_blocks = 9;");
  }
  const fs::path& root() const { return engine_.root(); }
  fs::path db() const { return engine_.db_path(); }
  void plan(const Json& p) const { std::ofstream(root() / "plan.json") << p.dump(); }
  void exec(const std::string& sql) const { exec_sql(db(), sql); }
  std::string value(const std::string& sql) const { return sql_value(db(), sql); }
  std::vector<Json> calls() const {
    std::vector<Json> out;
    std::ifstream in(root() / "calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  void forget_calls() const { fs::remove(root() / "calls.jsonl"); }
  // The arguments after "--db DB" (and "--vault-root ROOT" when present).
  std::vector<std::string> tail(const Json& call) const {
    auto argv = call["argv"].get<std::vector<std::string>>();
    std::size_t skip = argv.size() > 2 && argv[2] == "--vault-root" ? 4 : 2;
    return {argv.begin() + static_cast<std::ptrdiff_t>(skip), argv.end()};
  }

 private:
  testsupport::ScriptedEngine engine_;
};

// The real command table on a data root, with the events its jobs emit.
class JobCommands : public Commands {
 public:
  JobCommands(const fs::path& root, const fs::path& db, state::VlmSettings settings,
              const std::string& python = testsupport::ScriptedEngine::python())
      : Commands(root, db, python, std::move(settings)) {}

  // The job identifier a start answered; "" (and a failure) otherwise.
  std::string start(const std::string& name, const Json& req) {
    auto r = call(name, {{"req", req}});
    EXPECT_TRUE(r && r->is_string()) << (r ? r->dump() : r.error());
    return r && r->is_string() ? r->get<std::string>() : "";
  }
  // The payloads of `event` for `job_id`, in order, written key order kept.
  std::vector<OrderedJson> events(const std::string& event, const std::string& job_id) {
    std::lock_guard<std::mutex> l(handle().mutex);
    std::vector<OrderedJson> out;
    for (const auto& [name, payload] : handle().events)
      if (name == event && payload["job_id"] == job_id) out.push_back(payload);
    return out;
  }
  std::size_t all_events() {
    std::lock_guard<std::mutex> l(handle().mutex);
    return handle().events.size();
  }
  // Waits (up to 60 s) until `done(events)` holds; the events then.
  template <class Pred>
  std::vector<OrderedJson> wait_for(const std::string& event, const std::string& job_id, Pred done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      auto got = events(event, job_id);
      if (done(got) || std::chrono::steady_clock::now() > until) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Waits until the job left the registry.
  void wait_unregistered(const std::string& job_id) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (app().jobs->contains(job_id) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Waits until the job left the registry and every job thread has ended
  // (let go of the application handle), so that no further event can come.
  void wait_ended(const std::string& job_id) {
    wait_unregistered(job_id);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (other_handle_holders() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(other_handle_holders(), 0) << "a job thread still runs";
  }
};

// Settings without any compute profile.
inline state::VlmSettings no_profiles() {
  state::VlmSettings s;
  s.profiles.clear();
  return s;
}

// The short texts of an event list: "stage:message" (analysis) or "event:message".
inline std::vector<std::string> stages(const std::vector<OrderedJson>& events, const char* kind = "stage") {
  std::vector<std::string> out;
  for (const auto& e : events)
    out.push_back(e[kind].get<std::string>() + ":" + (e["message"].is_string() ? e["message"].get<std::string>() : ""));
  return out;
}

inline std::vector<std::string> keys_of(const OrderedJson& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace analysistest
