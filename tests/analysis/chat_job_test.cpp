// The case chat job through the real command table against scripted agents:
// the configuration, the relay of agent lines, the closing rule, cancel.
#include <gtest/gtest.h>

#include "analysis/analysis_fixture.h"
#include "proc_util/io.h"
#include "support/process_probe.h"

namespace {

using namespace analysistest;
using dlvtest::kKey;

// A vault with cases c1 ("local_only") and c2 whose chat agent
// (core/chat_agent.py) records its configuration in config.json, then runs `body`.
class ScriptedAgent {
 public:
  // The recorder starts with an empty script; the agent file is then written into its root. With
  // read_first the agent reads standard input to its end and keeps it in raw, which a body may
  // use. With false the body decides when to read, if at all, and no config.json is made. That
  // file has a relative path, so config() relies on the agent running in the root.
  explicit ScriptedAgent(const std::string& body, bool read_first = true) : recorder_("") {
    std::ofstream(root() / "core/chat_agent.py")
        << "import json, os, sys, time\n"
        << (read_first ? "raw = sys.stdin.read()\nopen('config.json', 'w').write(raw)\n" : "") << body << "\n";
    // ensure_schema is given this root, so the schema file has to be in place before the call.
    fs::copy_file(testsupport::source_dir() / "core/schema.sql", root() / "core/schema.sql");
    auto r = db::ensure_schema(db(), root());
    EXPECT_TRUE(r) << r.error();
    auto c = db::open_conn(db());
    EXPECT_TRUE(c && c->exec("INSERT INTO cases (id, name, security_level) VALUES ('c1', 'Loan', 'local_only'),"
                             " ('c2', 'Other', 'saas')"));
  }
  const fs::path& root() const { return recorder_.root(); }
  fs::path db() const { return recorder_.db_path(); }
  // Call it only after the job has ended and only with read_first, since parsing a missing or
  // half-written file fails.
  Json config() const { return Json::parse(testsupport::read_file(root() / "config.json")); }

 private:
  testsupport::ScriptedEngine recorder_;
};

// The merge replaces whole top-level keys: an extra with messages drops the default question and
// does not add to it.
Json ask(Json extra = Json::object()) {
  Json req = {{"case_id", "c1"}, {"messages", {{{"role", "user"}, {"content", "借款何时到期？"}}}}};
  req.update(extra);
  return req;
}

// Waits for the end of the job and not for a closing event, because scripted agents may send
// further lines after done, and a test must see those too.
std::vector<OrderedJson> run_to_close(JobCommands& cmd, const std::string& job) {
  // The closing event, if any, follows the removal; the thread ends after it.
  cmd.wait_ended(job);
  return cmd.events("chat-event", job);
}

// The address in the default settings only has to be well formed: the scripted bodies in this file
// never call a model. The object is built directly in the caller's variable, so no copy or move of
// JobCommands takes place.
JobCommands commands(const ScriptedAgent& a, state::VlmSettings s = dlvtest::drafting_settings("http://127.0.0.1:9/v1"),
                     const std::string& python = testsupport::ScriptedEngine::python()) {
  return JobCommands(a.root(), a.db(), std::move(s), python);
}

TEST(ChatJob, RefusalsStartNoJob) {
  ScriptedAgent a("");
  auto cmd = commands(a);
  JobCommands bare(a.root(), a.db(), no_profiles());
  struct Case { JobCommands* cmd; Json req; std::string message; };
  // The order of the checks shows in the first case: the case id is unknown and the messages are
  // empty, and the messages are what is reported. The second has a message and so gets as far as
  // the case lookup. The third is a valid request that fails only because bare has no profile.
  Case cases[] = {
      {&cmd, {{"case_id", "nope"}, {"messages", Json::array()}}, "对话消息不能为空"},
      {&cmd, ask({{"case_id", "nope"}}), "案件不存在: nope"},
      {&bare, ask(), "尚未配置任何算力方案，请先在「设置 → 算力配置」添加方案"},
  };
  for (auto& c : cases) {
    auto r = c.cmd->call("start_case_chat", {{"req", c.req}});
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error(), c.message);
    // A refusal is the return value of the call itself; nothing may have been registered as a job
    // by then.
    EXPECT_EQ(c.cmd->app().jobs->size(), 0u);
  }
  // A message without a role is refused as well. Only the name of the field is checked, not the
  // full wording.
  auto no_role = cmd.call("start_case_chat", {{"req", {{"case_id", "c1"}, {"messages", {{{"content", "x"}}}}}}});
  ASSERT_FALSE(no_role.has_value());
  EXPECT_NE(no_role.error().find("role"), std::string::npos) << no_role.error();
  EXPECT_EQ(cmd.all_events() + bare.all_events(), 0u);
}

TEST(ChatJob, ConfigurationHoldsTheElevenKeys) {
  struct Case { Json extra; std::string ui_lang_setting; Json want; };
  // An absent thinking becomes "disabled", but an empty one is passed on as it is. The language
  // setting steps in only when the request gives none or a blank one: "  " yields "ja", while " en
  // " is kept with its spaces. A negative page number goes through unchanged.
  const Case cases[] = {
      {Json::object(), "zh", {{"ui_lang", "zh"}, {"thinking", "disabled"}, {"current_doc_id", nullptr},
                              {"current_page_no", nullptr}, {"deliverable_kind", nullptr}}},
      {{{"ui_lang", "en"}, {"thinking", ""}, {"current_doc_id", "d1"}, {"current_page_no", -2},
        {"deliverable_kind", "complaint"}},
       "ja", {{"ui_lang", "en"}, {"thinking", ""}, {"current_doc_id", "d1"}, {"current_page_no", -2},
              {"deliverable_kind", "complaint"}}},
      {{{"ui_lang", " en "}}, "ja", {{"ui_lang", " en "}}},
      {{{"ui_lang", "  "}}, "ja", {{"ui_lang", "ja"}}},
  };
  for (const auto& c : cases) {
    // By the time the agent prints done it has already written config.json, so the file can be
    // read once the job has ended.
    ScriptedAgent a("print(json.dumps({'event': 'done'}))");
    auto settings = dlvtest::drafting_settings("http://127.0.0.1:9/v1");
    settings.ui_lang = c.ui_lang_setting;
    auto cmd = commands(a, settings);
    run_to_close(cmd, cmd.start("start_case_chat", ask(c.extra)));
    Json cfg = a.config();
    // The count adds up from the five keys of the first case's want plus db_path, case_id,
    // security_level, vlm, lawyer_profile and messages. A new key in the configuration breaks this
    // check on purpose of the exact size.
    EXPECT_EQ(cfg.size(), 11u) << cfg.dump();
    // want may name just some of the keys, as the last two cases do with ui_lang; the others go
    // unchecked here.
    for (auto it = c.want.begin(); it != c.want.end(); ++it) EXPECT_EQ(cfg[it.key()], it.value()) << it.key();
    EXPECT_EQ(cfg["db_path"], a.db().string());
    EXPECT_EQ(cfg["case_id"], "c1");
    // The request has no such field; the value comes from the row of c1 in the vault.
    EXPECT_EQ(cfg["security_level"], "local_only");
    EXPECT_EQ(cfg["vlm"]["api_key"], kKey);
    EXPECT_EQ(cfg["lawyer_profile"]["lawyer_name"], "王明");
    EXPECT_EQ(cfg["lawyer_profile"].size(), 8u);
    // The outer braces make an array with one object, the same shape as in the request.
    EXPECT_EQ(cfg["messages"], (Json{{{"role", "user"}, {"content", "借款何时到期？"}}}));
    EXPECT_FALSE(cfg.contains("options"));
  }
}

struct RelayCase {
  const char* name;
  std::string body;  // agent lines and its end
  std::vector<std::string> want;  // "event:message" of every event, closing included
};

// In these cases an agent's own done or error is final: the job adds no closing event after it,
// even with text on standard error or exit code 1. Without one the job adds a single error, which
// quotes the trimmed standard error if there is any and otherwise says that the agent ended early.
TEST(ChatJob, RelaysEveryLineAndClosesByTheRule) {
  // The first body prints five lines and gives three events. The blank line and the one that is
  // not JSON are dropped, a missing event or the number 7 becomes "info", and an empty string
  // stays empty. None of them closes the turn, so the error follows although the exit code is 0.
  // In the last body the key is replaced in the message, and the copy on standard error gives no
  // event at all.
  const RelayCase cases[] = {
      {"no event is info; empty event ends nothing",
       "print(json.dumps({'content': 'a'}))\nprint('   ')\nprint('not json')\n"
       "print(json.dumps({'event': '', 'message': 'm'}))\nprint(json.dumps({'event': 7}))",
       {"info:", ":m", "info:", "error:对话边车提前退出，未返回完整结果"}},
      {"lines after done are relayed, nothing closes",
       "print(json.dumps({'event': 'done'}))\nprint(json.dumps({'event': 'delta', 'content': 'late'}))",
       {"done:", "delta:"}},
      {"a warning names the failure", "print(json.dumps({'event': 'delta'}))\nsys.stderr.write('  warn: x \\n')",
       {"delta:", "error:对话边车异常: warn: x"}},
      {"an agent error line is the last word",
       "print(json.dumps({'event': 'error', 'message': 'model refused'}))\nsys.stderr.write('trace')\nsys.exit(1)",
       {"error:model refused"}},
      {"the key never reaches an event",
       "k = json.loads(raw)['vlm']['api_key']\nprint(json.dumps({'event': 'done', 'message': 'key ' + k}))\n"
       "sys.stderr.write(k)",
       {"done:key [REDACTED]"}},
  };
  for (const auto& c : cases) {
    ScriptedAgent a(c.body);
    auto cmd = commands(a);
    // stages joins event and message with a colon; a line without a message leaves nothing after
    // it.
    EXPECT_EQ(stages(run_to_close(cmd, cmd.start("start_case_chat", ask())), "event"), c.want) << c.name;
  }
}

TEST(ChatJob, ReadsTheValuesOfALineByTheirTypes) {
  // The first line is well formed, with one citation as an object and one as a plain list, which
  // is read by position. The second spoils one value per field, the third tests empty and odd
  // shapes, and the fourth has a page number of 2.5. A bad value must empty its own field and not
  // cost the whole line.
  ScriptedAgent a(R"PY(
good = {'doc_id': 'd1', 'doc_title': '借款合同', 'page_no': 2, 'label': 'P2', 'extra': 1}
lines = [
  {'event': 'delta', 'content': '答', 'reasoning': '想', 'round': 1, 'tool': 'search', 'args': '{}', 'summary': 's',
   'citations': [good, ['d2', '收条', -1, 'P-1']], 'tool_traces': [[1, 'search', '{"q":1}', '3 hits']],
   'usage': {'total_tokens': 1200, 'cached_tokens': -1}, 'elapsed_ms': 15, 'message': 'm',
   'deliverable_kind': 'complaint', 'skill_title': 't'},
  {'event': 'delta', 'round': -1, 'citations': [good, good, {'doc_id': 'd', 'doc_title': 't', 'page_no': 1}],
   'tool_traces': [[1, 'search', '{}']], 'usage': {'total_tokens': 1.5}, 'elapsed_ms': 'x', 'content': 5},
  {'event': 'done', 'citations': [], 'tool_traces': [{'round': 0, 'tool': 't', 'args': '', 'summary': ''}],
   'usage': 3, 'citations2': 1},
  {'event': 'delta', 'citations': [dict(good, page_no=2.5)]},
]
for l in lines:
    print(json.dumps(l, ensure_ascii=False))
)PY");
  auto cmd = commands(a);
  const std::string job = cmd.start("start_case_chat", ask());
  auto events = run_to_close(cmd, job);
  ASSERT_EQ(events.size(), 4u);
  // The names and their order are fixed. Fields with no usable value are still present as null,
  // and unknown ones such as extra are left out.
  EXPECT_EQ(keys_of(events[0]),
            (std::vector<std::string>{"job_id", "case_id", "event", "content", "reasoning", "round", "tool", "args",
                                      "summary", "citations", "tool_traces", "total_tokens", "cached_tokens",
                                      "elapsed_ms", "message", "deliverable_kind", "skill_title"}));
  // Comparing the dumped text also checks the order of keys inside the lists. usage is flattened
  // into two fields: 1200 is kept, while the -1 for cached tokens becomes null. A page number may
  // be negative, so -1 stays.
  EXPECT_EQ(events[0].dump(),
            OrderedJson::parse(R"({"job_id":")" + job + R"(","case_id":"c1","event":"delta","content":"答",)"
                               R"("reasoning":"想","round":1,"tool":"search","args":"{}","summary":"s",)"
                               R"("citations":[{"doc_id":"d1","doc_title":"借款合同","page_no":2,"label":"P2"},)"
                               R"({"doc_id":"d2","doc_title":"收条","page_no":-1,"label":"P-1"}],)"
                               R"("tool_traces":[{"round":1,"tool":"search","args":"{\"q\":1}","summary":"3 hits"}],)"
                               R"("total_tokens":1200,"cached_tokens":null,"elapsed_ms":15,"message":"m",)"
                               R"("deliverable_kind":"complaint","skill_title":"t"})").dump());
  // One bad entry empties its whole list: two good citations are lost because the third has no
  // label, and the trace has three values where four are needed. A round of -1, a total of 1.5, a
  // text for elapsed_ms and a number for content each become null.
  for (const char* k : {"round", "citations", "tool_traces", "total_tokens", "elapsed_ms", "content"})
    EXPECT_TRUE(events[1][k].is_null()) << k;
  // An empty list is a value of its own and must not turn into null.
  EXPECT_EQ(events[2]["citations"], OrderedJson::array());
  EXPECT_EQ(events[2]["tool_traces"].size(), 1u);
  EXPECT_TRUE(events[2]["total_tokens"].is_null());
  EXPECT_TRUE(events[3]["citations"].is_null()) << "a fractional page number empties the list";
}

TEST(ChatJob, CancelAfterDoneStillSendsCancelledAndReapsTheAgent) {
  // The flush is needed: output to a pipe is buffered, and the agent sleeps right after, so the
  // done line would otherwise not arrive before the cancel. The message carries the process id for
  // the check below.
  ScriptedAgent a("print(json.dumps({'event': 'done', 'message': str(os.getpid())}), flush=True)\ntime.sleep(60)");
  auto cmd = commands(a);
  const std::string job = cmd.start("start_case_chat", ask());
  auto first = cmd.wait_for("chat-event", job, [](const auto& ev) { return !ev.empty(); });
  ASSERT_EQ(first.size(), 1u);
  // The agent has said done but is still running, so its job still exists and can be cancelled.
  EXPECT_EQ(cmd.call("cancel_chat", {{"jobId", job}}).value(), true);
  auto events = run_to_close(cmd, job);
  EXPECT_EQ(stages(events, "event").back(), "cancelled:已停止生成");
  EXPECT_EQ(events.size(), 2u);
  EXPECT_TRUE(testsupport::wait_until_gone(std::stoi(first[0]["message"].get<std::string>())));
  // The job is gone now, so a second cancel finds nothing to stop and returns false.
  EXPECT_EQ(cmd.call("cancel_chat", {{"jobId", job}}).value(), false);
}

TEST(ChatJob, CancelBeforeTheAgentReadsItsInputStopsIt) {
  // The agent never reads standard input: the configuration writer must not
  // hold the job, and the cancel must reach the stored child.
  ScriptedAgent a("print(os.getpid(), file=open('pid.tmp', 'w'), flush=True)\nos.replace('pid.tmp', 'pid')\n"
                  "time.sleep(60)",
                  /*read_first=*/false);
  auto cmd = commands(a);
  // 4 << 20 is 4,194,304 bytes, far more than a pipe holds, so writing the configuration blocks
  // for as long as the agent does not read.
  Json big = ask({{"messages", {{{"role", "user"}, {"content", std::string(4 << 20, 'q')}}}}});
  const std::string job = cmd.start("start_case_chat", big);
  // The agent writes pid.tmp and then renames it, so once this name exists the number in it is
  // complete.
  const fs::path pid_file = a.root() / "pid";
  // Polls for at most 3000 times 10 ms, about 30 seconds.
  for (int i = 0; i < 3000 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(pid_file)) << "the agent runs";
  EXPECT_EQ(cmd.call("cancel_chat", {{"jobId", job}}).value(), true);
  // The broken-off write of the configuration must not show up as an error of its own.
  EXPECT_EQ(stages(run_to_close(cmd, job), "event"), (std::vector<std::string>{"cancelled:已停止生成"}));
  EXPECT_TRUE(testsupport::wait_until_gone(std::stoi(testsupport::read_file(pid_file))));
}

// If the job wrote all the input before reading any output, both sides would block: the agent on a
// full output pipe, the job on a full input pipe. Reading and writing therefore have to go on at
// the same time.
TEST(ChatJob, AnAgentThatWritesFirstGetsItsWholeInput) {
  // 1 MiB of output before the agent reads its 4 MiB configuration.
  ScriptedAgent a(R"PY(
for i in range(16384):
    sys.stdout.write(json.dumps({'event': 'delta', 'content': 'x' * 48}) + '\n')
sys.stdout.flush()
cfg = json.loads(sys.stdin.read())
print(json.dumps({'event': 'done', 'message': str(len(cfg['messages'][0]['content']))}))
)PY",
                  /*read_first=*/false);
  auto cmd = commands(a);
  const std::string job =
      cmd.start("start_case_chat", ask({{"messages", {{{"role", "user"}, {"content", std::string(4 << 20, 'q')}}}}}));
  auto events = run_to_close(cmd, job);
  // 16384 deltas and the done event: no line is lost. The length in the last message shows that
  // the input arrived uncut.
  ASSERT_EQ(events.size(), 16385u);
  EXPECT_EQ(events.back()["message"], std::to_string(4 << 20));
}

TEST(ChatJob, AnInterpreterThatCannotStartGivesOneErrorEvent) {
  ScriptedAgent a("");
  auto cmd = commands(a, dlvtest::drafting_settings("http://127.0.0.1:9/v1"), "/nonexistent/python3");
  const std::string job = cmd.start("start_case_chat", ask());
  // The start command itself succeeds and returns a job id; the failure is reported later, as the
  // only event of that job.
  auto events = run_to_close(cmd, job);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "error");
  EXPECT_TRUE(events[0]["message"].get<std::string>().starts_with("无法启动对话引擎边车: "));
}

TEST(ChatJob, AnAgentLineOverTheBoundEndsTheTurnWithAnError) {
  // 17 MiB without a newline: the bound must act on a line that is still growing, since the end of
  // this one never comes.
  ScriptedAgent a("print(os.getpid(), file=open('pid', 'w'))\n"
                  "sys.stdout.write('{\"event\": \"delta\", \"content\": \"' + 'x' * (17 << 20)); sys.stdout.flush()\n"
                  "time.sleep(60)");
  auto cmd = commands(a);
  const std::string job = cmd.start("start_case_chat", ask());
  EXPECT_EQ(stages(run_to_close(cmd, job), "event"),
            (std::vector<std::string>{"error:" + proc_util::line_too_long_text()}));
  // The agent would sleep on after its output, so its absence shows that the job stopped it.
  EXPECT_TRUE(testsupport::wait_until_gone(std::stoi(testsupport::read_file(a.root() / "pid"))));
}

}  // namespace
