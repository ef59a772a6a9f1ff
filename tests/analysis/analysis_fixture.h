// Case tool tests: a scripted engine on a real vault that records each run
// and answers as the test plans it, and a data root holding the real engine.
#pragma once

#include <gtest/gtest.h>

#include <fstream>

#include "cases/cases_fixture.h"
#include "db/vault.h"
#include "support/scripted_engine.h"

namespace analysistest {

namespace fs = std::filesystem;
using casetest::Commands;
using casetest::text_of;
using util::Json;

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

}  // namespace analysistest
