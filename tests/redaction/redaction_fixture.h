// Redaction tests: a scripted engine that records how it was called, a data
// root holding the real engine with a small case, and running Python code
// against the engine's modules.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cases/cases_fixture.h"
#include "import/import_fixture.h"
#include "support/headless_driver.h"
#include "util/text.h"

namespace redactiontest {

using casetest::Commands;
using casetest::text_of;
using util::Json;
namespace fs = std::filesystem;

// A scripted `core.cli` that appends {argv, env, cwd, stdin} of each call to
// calls.jsonl in the data root, then behaves as behaviour.json says for its
// case id: {"<case id>": {"out": TEXT, "err": TEXT, "code": N, "no_stdin": BOOL}}.
// A case id without an entry prints the record named by its sub-command
// ("<sub>" key of the same file).
class RecordingEngine {
 public:
  RecordingEngine()
      : engine_(R"(
root = os.getcwd()
args = sys.argv[1:]
case = args[args.index("--case-id") + 1] if "--case-id" in args else ""
with open(os.path.join(root, "behaviour.json"), encoding="utf-8") as f:
    plan = json.load(f)
todo = plan.get(case) or {"out": plan.get(args[4], ""), "code": 0}
data = b"" if todo.get("no_stdin") else sys.stdin.buffer.read()
env = {k: os.environ.get(k) for k in ("PYTHONPATH", "PYTHONUTF8", "PYTHONIOENCODING")}
with open(os.path.join(root, "calls.jsonl"), "a", encoding="utf-8") as f:
    f.write(json.dumps({"argv": args, "env": env, "cwd": root, "stdin": data.hex()}) + "\n")
sys.stdout.write(todo.get("out", "")); sys.stderr.write(todo.get("err", ""))
sys.exit(todo.get("code", 0)))") {}

  const fs::path& root() const { return engine_.root(); }
  fs::path db_path() const { return engine_.db_path(); }
  void plan(const Json& behaviour) const { std::ofstream(root() / "behaviour.json") << behaviour.dump(); }
  // The recorded calls, oldest first.
  std::vector<Json> calls() const {
    std::vector<Json> out;
    std::ifstream in(root() / "calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  void forget_calls() const { fs::remove(root() / "calls.jsonl"); }

 private:
  testsupport::ScriptedEngine engine_;
};

// Decodes the hex of a recorded standard input.
inline std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

using testsupport::run_python;

// A data root with the real engine and case "c1" holding two documents:
// a complaint (two pages) and a reference file the lawyer excluded.
class CaseRoot : public importtest::EngineRoot {
 public:
  CaseRoot() {
    exec("INSERT INTO documents (id, case_id, doc_title, created_at) VALUES "
         "('d1', 'c1', '张三起诉状', '2024-01-01 00:00:01'), ('d2', 'c1', '参考资料', '2024-01-01 00:00:02')");
    exec("UPDATE documents SET entity_scope_status = 'excluded' WHERE id = 'd2'");
    exec("INSERT INTO pages (id, case_id, doc_id, seq_page_num) VALUES "
         "('p1', 'c1', 'd1', 1), ('p2', 'c1', 'd1', 2), ('p3', 'c1', 'd2', 1)");
    block("b1", "d1", "p1", 0, "原告：张三\n被告：北京某某科技有限公司\n身份证号：110101199003074573，电话13812345678。");
    block("b2", "d1", "p2", 0, "案号（2023）京0105民初1234号。张三向北京市朝阳区人民法院提起诉讼。[附件1]");
    block("b3", "d2", "p3", 0, "证人：王五 说明情况，电话13900001111。");
    exec("INSERT INTO entities_persons (id, case_id, name, person_role, first_seen_doc_id) VALUES "
         "('per1', 'c1', '张三', 'plaintiff', 'd1'), ('per2', 'c1', '王五', 'witness', 'd2')");
  }
  void block(const std::string& id, const std::string& doc, const std::string& page, int index,
             const std::string& text) const {
    auto c = db::open_conn(db_path());
    auto r = c->execute("INSERT INTO blocks (id, case_id, doc_id, page_id, block_index, content_text) "
                        "VALUES (?1, 'c1', ?2, ?3, ?4, ?5)", id, doc, page, index, text);
    ASSERT_TRUE(r) << r.error();
  }
  // token of the rule whose original is `original`
  std::string token_of(const std::string& original) const {
    auto c = db::open_conn(db_path());
    auto v = c->query_value<std::string>("SELECT token FROM case_redaction_entries WHERE original_text = ?1", original);
    return v && *v ? **v : "<no rule for " + original + ">";
  }
};

// One command line for the headless driver.
inline Json call(const std::string& cmd, Json args) { return Json{{"cmd", cmd}, {"args", std::move(args)}}; }

// The single answer of `cmd` in a run (its "answer" member), failing when
// there is not exactly one or it is not ok.
inline Json ok_answer(const testsupport::DriverRun& run, const std::string& cmd, std::size_t index = 0) {
  auto all = run.answers(cmd);
  EXPECT_GT(all.size(), index) << run.stdout_text << run.stderr_text;
  if (all.size() <= index) return Json();
  EXPECT_EQ(all[index]["ok"], true) << cmd << ": " << all[index]["answer"];
  return all[index]["answer"];
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace redactiontest
