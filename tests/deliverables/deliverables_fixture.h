// Vaults, settings and engines for the deliverable tests: a vault with two
// cases and the real command table; a scripted engine that records every
// run; a data root holding the real engine.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "cases/cases_fixture.h"
#include "import/import_fixture.h"
#include "proc_util/io.h"
#include "support/scripted_engine.h"

namespace dlvtest {

namespace fs = std::filesystem;
using casetest::Commands;
using casetest::text_of;
using util::Json;

inline constexpr const char* kKey = "sk-deliverable-secret-0001";
inline constexpr const char* kModel = "chat-llm";

// A local model profile at `base_url` (the only one, active) and a lawyer
// profile with all eight members filled.
inline state::VlmSettings drafting_settings(const std::string& base_url) {
  state::VlmSettings s;
  state::ModelProfile p;
  p.id = "prof_local";
  p.name = "Local";
  p.mode = "local";
  p.provider = "openai_compatible";
  p.base_url = base_url;
  p.api_key = kKey;
  p.vlm_model = "vision-model";
  p.llm_model = kModel;
  p.requires_api_key = false;
  s.profiles = {p};
  s.active_profile_id = p.id;
  s.lawyer_profile = {"华信律师事务所", "Huaxin Law", "北京市朝阳区", "010-1234", "王明", "合伙人", "11101201", "138000"};
  return s;
}

// Runs `python3 -c code args...` in `dir` (no byte-code written) and reads
// its standard output as JSON.
inline Json python_json(const fs::path& dir, const std::string& code, const std::vector<std::string>& args) {
  proc_util::Command cmd(testsupport::ScriptedEngine::python());
  cmd.arg("-c").arg(code);
  for (const auto& a : args) cmd.arg(a);
  cmd.dir(dir);
  cmd.env("PYTHONDONTWRITEBYTECODE", "1");
  cmd.out = cmd.err = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(cmd);
  EXPECT_TRUE(child) << child.error();
  if (!child) return Json();
  auto out = proc_util::collect(*child, "");
  EXPECT_TRUE(out && out->status.success()) << (out ? out->err : out.error());
  if (!out) return Json();
  auto value = util::parse_json_strict(out->out);
  EXPECT_TRUE(value) << out->out;
  return value ? *value : Json();
}

class DeliverableVault : public casetest::CaseVault {
 public:
  DeliverableVault() {
    add_case("c1", "Loan");
    add_case("c2", "Other");
  }
  // A save through the command; the stored record (null when refused).
  static Json save(Commands& cmd, Json payload) {
    auto r = cmd.call("save_deliverable", {{"payload", std::move(payload)}});
    EXPECT_TRUE(r) << r.error();
    return r ? Json(*r) : Json();
  }
};

// A scripted engine on a vault (cases c1 "local_only" and c2): each run
// appends {argv, stdin} to calls.jsonl in the data root, then runs `tail`.
class RecordingEngine {
 public:
  explicit RecordingEngine(const std::string& tail = "print(json.dumps({'engine': 'answer', 'n': [1, 2]}))")
      : engine_("raw = sys.stdin.read()\n"
                "with open('calls.jsonl', 'a') as f:\n"
                "    f.write(json.dumps({'argv': sys.argv[1:], 'stdin': json.loads(raw) if raw.strip() else None})"
                " + '\\n')\n" + tail) {
    fs::copy_file(testsupport::source_dir() / "core/schema.sql", root() / "core/schema.sql");
    auto r = db::ensure_schema(db(), root());
    EXPECT_TRUE(r) << r.error();
    exec("INSERT INTO cases (id, name, security_level) VALUES ('c1', 'Loan', 'local_only'), ('c2', 'Other', 'saas')");
  }
  const fs::path& root() const { return engine_.root(); }
  fs::path db() const { return engine_.db_path(); }
  void exec(const std::string& sql) const {
    auto c = db::open_conn(db());
    ASSERT_TRUE(c) << c.error();
    auto r = c->exec(sql);
    ASSERT_TRUE(r) << r.error();
  }
  // Every recorded run, in order.
  std::vector<Json> calls() const {
    std::vector<Json> out;
    std::ifstream in(root() / "calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  // The recorded arguments after "--db DB --vault-root ROOT".
  static std::vector<std::string> tail_args(const Json& call) {
    auto argv = call["argv"].get<std::vector<std::string>>();
    return {argv.begin() + 4, argv.end()};
  }

 private:
  testsupport::ScriptedEngine engine_;
};

}  // namespace dlvtest
