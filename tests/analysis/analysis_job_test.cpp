// The case analysis job through the real command table against scripted
// engines: refusals, the configuration, the event stream and its closing
// rule, cancellation.
#include <gtest/gtest.h>

#include "analysis/analysis_fixture.h"
#include "proc_util/io.h"
#include "support/process_probe.h"

namespace {

using namespace analysistest;
using dlvtest::kKey;

// A scripted engine on a vault with cases c1 ("local_only") and c2: each run
// records {argv, stdin} in calls.jsonl, then runs `tail`.
using Engine = dlvtest::RecordingEngine;

// Body of a scripted engine that prints four lines for its sub-command, which stands at argv[5]
// after the --db and --vault-root pairs. The two lines with a message are relayed with it. Of the
// non-JSON line and the object without a message, just one gives an event, with the default text
// 处理中…. One stage therefore makes three progress events between its opening event and whatever
// follows.
constexpr const char* kProgress =
    "sub = sys.argv[5]\n"
    "print(json.dumps({'message': sub + ' a', 'done': 1, 'total': 2}), flush=True)\n"
    "print('not json', flush=True)\n"
    "print(json.dumps({'done': -1}), flush=True)\n"
    "print(json.dumps({'message': sub + ' b', 'done': 2, 'total': 2, 'total_tokens': 40}), flush=True)\n";

// Builds the object form of the request. The action goes in untouched, so a test can pass a wrong
// one, and thinking is present as null unless given.
Json analysis_req(const std::string& case_id, const std::string& action, Json thinking = nullptr) {
  return {{"case_id", case_id}, {"action", action}, {"thinking", thinking}};
}

// Returns the job's events once the newest one is no longer "running". The emptiness test must
// come first, because back() needs an element. A job that never closes makes wait_for give up
// after its time limit and return what it has, so the caller's comparison fails instead of
// hanging.
std::vector<OrderedJson> run_to_close(JobCommands& cmd, const std::string& job) {
  return cmd.wait_for("analysis-event", job, [](const auto& ev) {
    return !ev.empty() && ev.back()["stage"] != "running";
  });
}

// A refused start answers with an error in place of a job identifier and leaves no trace in the
// registry, the events or the engine's record.
TEST(AnalysisJob, RefusalsStartNoJob) {
  Engine e;
  JobCommands bare(e.root(), e.db(), no_profiles());
  struct Case { Json req; std::string message; };
  // Actions are matched exactly: a capital letter or a trailing space is enough for a refusal, and
  // the message quotes the text as it was sent. The last row has a valid case and action, so only
  // the empty profile list can stop it.
  const Case cases[] = {
      {analysis_req("c1", "Extract_rules"), "不支持的分析动作: Extract_rules"},
      {analysis_req("c1", "extract_rules "), "不支持的分析动作: extract_rules "},
      {analysis_req("nope", "extract_rules"), "案件不存在: nope"},
      {analysis_req("c1", "full_ai_audit"), "尚未配置任何算力方案，请先在「设置 → 算力配置」添加方案"},
  };
  for (const auto& c : cases) {
    auto r = bare.call("start_case_analysis", {{"req", c.req}});
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
  // A request without its action is refused too. Just the field name is looked for, so the rest of
  // the wording is free to change.
  auto missing = bare.call("start_case_analysis", {{"req", {{"case_id", "c1"}}}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("action"), std::string::npos) << missing.error();
  EXPECT_EQ(bare.app().jobs->size(), 0u);
  EXPECT_EQ(bare.all_events(), 0u);
  EXPECT_TRUE(e.calls().empty());
}

// The rules action needs no compute profile, and its events are checked here field by field.
TEST(AnalysisJob, RulesActionRunsWithoutAProfileAndRelaysEachLine) {
  Engine e(kProgress);
  JobCommands cmd(e.root(), e.db(), no_profiles());
  // The request may also be a positional array: case_id, action, thinking.
  const std::string job = cmd.start("start_case_analysis", Json::array({"c1", "extract_rules", nullptr}));
  // Four characters of prefix and ten more make the length of 14.
  ASSERT_TRUE(job.starts_with("anm_") && job.size() == 14) << job;
  auto events = run_to_close(cmd, job);
  EXPECT_EQ(stages(events), (std::vector<std::string>{"running:正在执行本地离线规则主体与公章校准…",
                                                      "running:extract a", "running:处理中…", "running:extract b",
                                                      "completed:分析任务已全部完成！"}));
  // The events are ordered JSON, so this pins the order in which the keys are written as well as
  // their names.
  EXPECT_EQ(keys_of(events[1]), (std::vector<std::string>{"job_id", "case_id", "action", "stage", "message", "done",
                                                          "total", "total_tokens"}));
  // Comparing the dumped text makes key order count. It also shows that a total_tokens the engine
  // did not print is sent as null and not left out.
  EXPECT_EQ(events[1].dump(), OrderedJson({{"job_id", job}, {"case_id", "c1"}, {"action", "extract_rules"},
                                           {"stage", "running"}, {"message", "extract a"}, {"done", 1},
                                           {"total", 2}, {"total_tokens", nullptr}}).dump());
  // The opening and closing events carry the same keys, with null for numbers they do not have.
  EXPECT_TRUE(events[0]["done"].is_null() && events[4]["total_tokens"].is_null());
  EXPECT_EQ(events[3]["total_tokens"], 40);
  // The closing event can be seen while the job is still registered. Without this wait the cancel
  // at the end of the test could still find the job and answer true.
  cmd.wait_unregistered(job);
  auto calls = e.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(Engine::tail_args(calls[0]), (std::vector<std::string>{"extract", "--case-id", "c1", "--mode", "rules",
                                                                   "--event-stream"}));
  EXPECT_TRUE(calls[0]["stdin"].is_null()) << "rules actions send no configuration";
  EXPECT_EQ(cmd.call("cancel_analysis", {{"jobId", job}}).value(), false) << "a closed job is gone";
}

// A model action passes its settings, key included, through standard input. The engine script
// searches its environment for the key and reports the result as its progress message.
TEST(AnalysisJob, ModelActionsSendTheConfiguration) {
  struct Case { Json thinking; std::uint32_t workers; Json want_thinking; int want_workers; };
  // A null thinking becomes "disabled", while an empty string is kept as it is. Workers are capped
  // at 5: 8 is sent as 5, while 3 and 1 pass unchanged.
  const Case cases[] = {{nullptr, 3, "disabled", 3}, {"", 8, "", 5}, {"enabled", 1, "enabled", 1}};
  for (const auto& c : cases) {
    // The engine tells whether the key shows in its environment.
    Engine e("k = json.loads(raw)['vlm']['api_key']\n"
             "print(json.dumps({'message': 'env has key' if any(k in v for v in os.environ.values()) else 'env clean'}))");
    auto settings = dlvtest::drafting_settings("http://127.0.0.1:9/v1");
    settings.workers = c.workers;
    JobCommands cmd(e.root(), e.db(), settings);
    const std::string job = cmd.start("start_case_analysis", analysis_req("c1", "analyze_llm", c.thinking));
    auto events = run_to_close(cmd, job);
    EXPECT_EQ(stages(events), (std::vector<std::string>{"running:正在启动 DeepSeek 跨证据矛盾排查…",
                                                        "running:env clean", "completed:分析任务已全部完成！"}));
    auto calls = e.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(Engine::tail_args(calls[0]), (std::vector<std::string>{"analyze", "--case-id", "c1", "--mode", "llm",
                                                                     "--event-stream", "--config-stdin"}));
    // The whole configuration is compared, so an added or lost field fails the test. The security
    // level comes from the case, not from the request.
    EXPECT_EQ(calls[0]["stdin"], (Json{{"case_id", "c1"},
                                       {"security_level", "local_only"},
                                       {"vlm", {{"provider", "openai_compatible"}, {"model", dlvtest::kModel},
                                                {"base_url", "http://127.0.0.1:9/v1"}, {"api_key", kKey}}},
                                       {"options", {{"thinking", c.want_thinking}, {"workers", c.want_workers}}}}));
    // The key must not appear in any command-line argument either.
    for (const auto& arg : calls[0]["argv"]) EXPECT_EQ(arg.get<std::string>().find(kKey), std::string::npos);
  }
}

// The full audit is extract followed by analyze within one job, so there is one closing event for
// both.
TEST(AnalysisJob, FullAuditRunsBothStagesInOrderAndStopsAfterAFailedFirst) {
  Engine ok(kProgress);
  JobCommands cmd(ok.root(), ok.db(), dlvtest::drafting_settings("http://127.0.0.1:9/v1"));
  const std::string job = cmd.start("start_case_analysis", analysis_req("c1", "full_ai_audit"));
  // Nine events: an opening and three progress events for each of the two stages, then the close.
  // The first stage ends without a closing event of its own.
  EXPECT_EQ(stages(run_to_close(cmd, job)),
            (std::vector<std::string>{"running:阶段 1/2：DeepSeek 深度抽取事实时间线与涉案主体…", "running:extract a",
                                      "running:处理中…", "running:extract b",
                                      "running:阶段 2/2：DeepSeek 跨文书矛盾与举证缺口排查…", "running:analyze a",
                                      "running:处理中…", "running:analyze b", "completed:分析任务已全部完成！"}));
  auto calls = ok.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["stdin"], calls[1]["stdin"]) << "both stages get the same configuration";

  // A multi-line traceback that also quotes the key: the whole of it, trimmed and masked.
  Engine failing(std::string("sys.stderr.write('Traceback (most recent call last):\\n  File \"x\"\\nValueError: ' + "
                             "json.loads(raw)['vlm']['api_key'] + '\\n\\n')\nsys.exit(2)"));
  JobCommands cmd2(failing.root(), failing.db(), dlvtest::drafting_settings("http://127.0.0.1:9/v1"));
  const std::string job2 = cmd2.start("start_case_analysis", analysis_req("c1", "full_ai_audit"));
  auto events = run_to_close(cmd2, job2);
  // The failure text keeps the inner lines of the traceback, drops the trailing newlines and shows
  // [REDACTED] where the engine printed the key.
  EXPECT_EQ(stages(events), (std::vector<std::string>{
                                "running:阶段 1/2：DeepSeek 深度抽取事实时间线与涉案主体…",
                                "failed:分析失败: Traceback (most recent call last):\n  File \"x\"\nValueError: [REDACTED]"}));
  EXPECT_EQ(failing.calls().size(), 1u) << "analyze does not run after a failed extract";
}

// With nothing on standard error to quote, the message falls back to the exit code.
TEST(AnalysisJob, ExitWithoutErrorOutputNamesTheCode) {
  Engine e("sys.exit(3)");
  JobCommands cmd(e.root(), e.db(), state::VlmSettings{});
  const std::string job = cmd.start("start_case_analysis", analysis_req("c1", "analyze_rules"));
  EXPECT_EQ(stages(run_to_close(cmd, job)).back(), "failed:分析失败: 分析子进程异常退出 (code=3)");
}

// The engine would sleep for 30 seconds after its lines, so it cannot complete before the cancel.
// The expected list has no progress event: the cancel must take hold before any engine line is
// relayed.
TEST(AnalysisJob, CancelJustAfterTheStartEndsCancelledWithoutProgress) {
  Engine e(std::string(kProgress) + "time.sleep(30)\n");
  JobCommands cmd(e.root(), e.db(), state::VlmSettings{});
  const std::string job = cmd.start("start_case_analysis", analysis_req("c1", "extract_rules"));
  // The answer is true only if the job is already registered when the start returns.
  EXPECT_EQ(cmd.call("cancel_analysis", {{"jobId", job}}).value(), true);
  EXPECT_EQ(stages(run_to_close(cmd, job)),
            (std::vector<std::string>{"running:正在执行本地离线规则主体与公章校准…", "cancelled:分析任务已中止"}));
}

// The engine sends its own process number as its message, which lets the test follow the process
// after the cancel.
TEST(AnalysisJob, CancelMidStageKillsAndReapsTheEngineAndSkipsTheRest) {
  Engine e("print(json.dumps({'message': str(os.getpid())}), flush=True)\ntime.sleep(60)\n");
  JobCommands cmd(e.root(), e.db(), dlvtest::drafting_settings("http://127.0.0.1:9/v1"));
  const std::string job = cmd.start("start_case_analysis", analysis_req("c1", "full_ai_audit"));
  // The second event comes from the engine itself, so its arrival proves that the first stage is
  // running when the cancel is sent.
  auto first = cmd.wait_for("analysis-event", job, [](const auto& ev) { return ev.size() >= 2; });
  ASSERT_GE(first.size(), 2u);
  const pid_t pid = std::stoi(first[1]["message"].get<std::string>());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(cmd.call("cancel_chat", {{"jobId", job}}).value(), true) << "any cancel command takes any job";
  auto events = run_to_close(cmd, job);
  // The bound is half of the engine's 60-second sleep, so a close within it cannot come from the
  // engine ending by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(stages(events).back(), "cancelled:分析任务已中止");
  EXPECT_EQ(events.size(), 3u) << "no second stage after a cancel";
  EXPECT_TRUE(testsupport::wait_until_gone(pid));
  EXPECT_EQ(e.calls().size(), 1u);
}

// The identifier has the shape of a real one, prefix and ten characters, so the answer comes from
// the lookup and not from its form.
TEST(AnalysisJob, CancelOfAnUnknownJobAnswersFalseAndSendsNothing) {
  Engine e;
  JobCommands cmd(e.root(), e.db(), state::VlmSettings{});
  EXPECT_EQ(cmd.call("cancel_analysis", {{"jobId", "anm_0000000000"}}).value(), false);
  EXPECT_EQ(cmd.all_events(), 0u);
}

// Analysis jobs do not exclude each other by case. Events are picked by job identifier, so each
// count of five covers one job: opening, three progress events, close.
TEST(AnalysisJob, TwoStartsForOneCaseRunSideBySide) {
  Engine e(kProgress);
  JobCommands cmd(e.root(), e.db(), state::VlmSettings{});
  const std::string a = cmd.start("start_case_analysis", analysis_req("c1", "analyze_rules"));
  const std::string b = cmd.start("start_case_analysis", analysis_req("c1", "analyze_rules"));
  ASSERT_NE(a, b);
  EXPECT_EQ(run_to_close(cmd, a).size(), 5u);
  EXPECT_EQ(run_to_close(cmd, b).size(), 5u);
}

// The engine writes over 17 MiB (17 << 20 bytes of x) with no newline and then sleeps with the
// pipe open. Neither a line end nor an end of file comes to help the reader, so only the length
// bound can end the stage. The process number goes to a file first, as no event could carry it.
TEST(AnalysisJob, AnEngineLineOverTheBoundFailsTheStageAndReapsTheEngine) {
  Engine e("print(os.getpid(), file=open('pid', 'w'))\n"
           "sys.stdout.write('{\"message\": \"' + 'x' * (17 << 20)); sys.stdout.flush(); time.sleep(60)\n");
  JobCommands cmd(e.root(), e.db(), state::VlmSettings{});
  const std::string job = cmd.start("start_case_analysis", analysis_req("c1", "extract_rules"));
  auto events = run_to_close(cmd, job);
  EXPECT_EQ(stages(events).back(), "failed:分析失败: " + proc_util::line_too_long_text());
  EXPECT_TRUE(testsupport::wait_until_gone(std::stoi(testsupport::read_file(e.root() / "pid"))));
}

}  // namespace
