/*
 * Runs small Python scripts in place of the analysis engine and checks how their output becomes
 * progress calls, results and error texts. For a stage, run_cli_stage starts the script, feeds it
 * the configuration on standard input, turns its output lines into callback calls, and ends with
 * success or one error text. The JobControl passed in is the way to cancel it, before the start or
 * from another thread during the run. The one-shot runner instead takes the whole output as a
 * single JSON value, and the last test covers the function that shortens Python error output.
 */
#include <gtest/gtest.h>

#include <thread>

#include "proc_util/io.h"
#include "sidecar/engine.h"
#include "support/process_probe.h"
#include "support/scripted_engine.h"

namespace {

using testsupport::ScriptedEngine;

// One progress call as the callback received it. The numbers are optional so that a value the
// engine did not send, or sent in an unusable form, differs from a real 0.
struct Call {
  std::string stage;
  std::optional<std::uint64_t> done, total, tokens;
  std::string message;
  bool operator==(const Call&) const = default;
};

// The calls are kept next to the result because a stage can report progress and still fail.
struct StageRun {
  std::expected<void, std::string> result;
  std::vector<Call> calls;
};

// Takes the control from the caller, so a test can cancel it before or during the run. The stage
// runs to its end before this returns, which makes it fine for the callback to refer to the local
// variable.
StageRun run_stage(const ScriptedEngine& engine, std::shared_ptr<state::JobControl> control,
                   std::optional<std::string> config = std::nullopt) {
  StageRun run;
  run.result = sidecar::run_cli_stage(
      control, ScriptedEngine::python(), engine.root(), engine.db_path(), "extract", "case_1", "rules", config,
      [&](const std::string& stage, auto done, auto total, auto tokens, std::string message) {
        run.calls.push_back({stage, done, total, tokens, std::move(message)});
      });
  return run;
}

// For tests that need neither the engine's paths nor a cancel. The scripted engine lives until the
// stage has returned, so its folder exists for the whole run.
StageRun run_stage(const std::string& body, std::optional<std::string> config = std::nullopt) {
  ScriptedEngine engine(body);
  return run_stage(engine, std::make_shared<state::JobControl>(), std::move(config));
}

TEST(StageRunner, PassesTheCommandLineAndWorkingFolder) {
  // The script packs what it sees into a JSON text and sends that as the message of an ordinary
  // progress line, so the test needs no other channel. It never reads the "{}" it is given, and
  // the stage must still succeed.
  ScriptedEngine engine(
      "print(json.dumps({'message': json.dumps({'argv': sys.argv[1:], 'cwd': os.getcwd(),"
      " 'utf8': os.environ.get('PYTHONUTF8'), 'enc': os.environ.get('PYTHONIOENCODING')})}))");
  auto run = run_stage(engine, std::make_shared<state::JobControl>(), "{}");
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  ASSERT_EQ(run.calls.size(), 1u);
  auto seen = util::Json::parse(run.calls[0].message);
  // Only the presence of a configuration is announced on the command line, by --config-stdin. Its
  // content travels on standard input.
  std::vector<std::string> want = {"--db", engine.db_path().string(), "--vault-root", engine.root().string(),
                                   "extract", "--case-id", "case_1", "--mode", "rules", "--event-stream",
                                   "--config-stdin"};
  EXPECT_EQ(seen["argv"].get<std::vector<std::string>>(), want);
  // Both sides are made canonical, since the child's getcwd resolves symbolic links that the
  // engine's root may contain.
  EXPECT_EQ(std::filesystem::canonical(seen["cwd"].get<std::string>()), std::filesystem::canonical(engine.root()));
  EXPECT_EQ(seen["utf8"], "1");
  EXPECT_EQ(seen["enc"], "utf-8");
}

TEST(StageRunner, RelaysEachJsonLineByTheProgressRules) {
  auto run = run_stage(R"PY(
lines = [
    '{"message": "page 3", "done": 3, "total": 10}',
    '{"done": -1, "total": 2.5, "total_tokens": "7", "message": 5}',
    '{"message": "", "total_tokens": 12}',
    '',
    '   ',
    'plain text, not json',
    '[1, 2]',
    '  {"message": "spaced"}  ',
]
for l in lines:
    print(l, flush=True)
sys.stdout.buffer.write(b'{"message": "bad \xff byte"}\n{"message": "after"}\n')
)PY");
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  // Ten lines give seven calls: the empty, the blank and the plain text lines are skipped. In the
  // second line -1, 2.5 and "7" are not usable counts and 5 is not a string, so the numbers stay
  // empty and the default message is used. An empty string is a valid message and is kept. The
  // array is valid JSON, so it still gives a call, with defaults throughout. An invalid byte
  // becomes U+FFFD and does not stop the lines after it.
  const std::vector<Call> want = {
      {"running", 3, 10, std::nullopt, "page 3"},
      {"running", std::nullopt, std::nullopt, std::nullopt, "处理中…"},
      {"running", std::nullopt, std::nullopt, 12, ""},
      {"running", std::nullopt, std::nullopt, std::nullopt, "处理中…"},
      {"running", std::nullopt, std::nullopt, std::nullopt, "spaced"},
      {"running", std::nullopt, std::nullopt, std::nullopt, "bad \xEF\xBF\xBD byte"},
      {"running", std::nullopt, std::nullopt, std::nullopt, "after"},
  };
  EXPECT_EQ(run.calls, want);
}

TEST(StageRunner, FailuresBecomeOneErrorText) {
  struct Case { const char* body; const char* error; };
  // A null error means the stage must succeed, even when its output held no JSON. Error output is
  // trimmed at both ends but keeps its inner line break. With no error output, or with some that
  // is not valid UTF-8, the text falls back to the exit code, which is -1 after a signal.
  const Case cases[] = {
      {"sys.exit(0)", nullptr},
      {"print('no json at all'); sys.exit(0)", nullptr},
      {"sys.exit(2)", "分析子进程异常退出 (code=2)"},
      {"import signal; os.kill(os.getpid(), signal.SIGKILL)", "分析子进程异常退出 (code=-1)"},
      {"sys.stderr.write('\\n\\n  first line\\nsecond line  \\n\\n'); sys.exit(1)", "first line\nsecond line"},
      {"sys.stderr.buffer.write(b'bad \\xff'); sys.exit(4)", "分析子进程异常退出 (code=4)"},
  };
  for (const auto& c : cases) {
    auto run = run_stage(c.body);
    if (c.error == nullptr) {
      EXPECT_TRUE(run.result.has_value()) << c.body << ": " << run.result.error();
    } else {
      ASSERT_FALSE(run.result.has_value()) << c.body;
      EXPECT_EQ(run.result.error(), c.error) << c.body;
    }
  }
}

TEST(StageRunner, InterpreterThatCannotStartNamesTheSubcommand) {
  ScriptedEngine engine("");
  auto r = sidecar::run_cli_stage(std::make_shared<state::JobControl>(), "/nonexistent/python3", engine.root(),
                                  engine.db_path(), "analyze", "c", "llm", std::nullopt,
                                  [](auto&&...) {});
  ASSERT_FALSE(r.has_value());
  // Only the start is compared, because the rest is the reason the start failed.
  EXPECT_TRUE(r.error().starts_with("无法启动分析引擎 (analyze): ")) << r.error();
}

TEST(StageRunner, CancelWhileTheEngineIsSilentKillsAndReapsIt) {
  ScriptedEngine engine("print(json.dumps({'message': str(os.getpid())}), flush=True)\ntime.sleep(60)");
  auto control = std::make_shared<state::JobControl>();
  // Set by the callback and polled by the cancelling thread, hence atomic. Zero means the engine
  // has not reported yet.
  std::atomic<int> pid{0};
  // Waiting for the pid ensures the cancel comes after the engine's only line, while the runner is
  // waiting for output from a sleeping process.
  std::thread canceller([&] {
    while (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    control->cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = sidecar::run_cli_stage(control, ScriptedEngine::python(), engine.root(), engine.db_path(), "extract",
                                  "c", "rules", std::nullopt,
                                  [&](auto&&, auto, auto, auto, std::string message) { pid = std::stoi(message); });
  // Joined before the first ASSERT: a failing ASSERT returns at once, and destroying a thread that
  // is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "CANCELLED");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(testsupport::wait_until_gone(pid)) << "the killed engine is reaped, not left a zombie";
  // The runner must have taken the child out of the control to reap it, so nothing is left there
  // to signal later.
  EXPECT_FALSE(control->take_child().has_value());
}

TEST(StageRunner, CancelBeforeTheProcessStartsKillsItAtOnce) {
  ScriptedEngine engine("open('started', 'w').close()\ntime.sleep(60)\nprint('{}')");
  auto control = std::make_shared<state::JobControl>();
  // The cancel comes before any child exists, so the control has to remember it and the runner
  // must act on it once the process is started.
  control->cancel();
  auto start = std::chrono::steady_clock::now();
  auto run = run_stage(engine, control, std::string(R"({"k":1})"));
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error(), "CANCELLED");
  EXPECT_TRUE(run.calls.empty());
  // The script sleeps for 60 seconds, so staying under 30 shows it was killed and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(StageRunner, LargeConfigurationAgainstAnEngineThatWritesFirst) {
  // 1 MiB of progress lines (more than a pipe holds) before the engine reads
  // its 2 MiB configuration, and a full error pipe too.
  auto run = run_stage(R"PY(
for i in range(16384):
    sys.stdout.write(json.dumps({"message": "x" * 48, "done": i}) + "\n")
sys.stdout.flush()
sys.stderr.write("e" * (1 << 20)); sys.stderr.flush()
cfg = json.loads(sys.stdin.read())
print(json.dumps({"message": "read %d" % len(cfg["blob"])}), flush=True)
)PY",
                       util::dump_compact(util::Json{{"blob", std::string(2 << 20, 'k')}}));
  // The script writes 1 MiB of error output, which a failure could carry, so only the first 200
  // characters are printed.
  ASSERT_TRUE(run.result.has_value()) << run.result.error().substr(0, 200);
  // 16384 progress lines plus the final one. None may be lost while the configuration is still
  // being written.
  ASSERT_EQ(run.calls.size(), 16385u);
  // The length the engine read back, 2 << 20, proves that the whole configuration arrived.
  EXPECT_EQ(run.calls.back().message, "read 2097152");
}

TEST(StageRunner, LineLongerThanTheBoundFailsAndTheEngineIsKilled) {
  // The second line is 17 MiB long and never gets its feed, so the runner has to give up by
  // length. Waiting for the end of the line would take until the engine's sleep is over.
  ScriptedEngine engine(R"PY(
print(json.dumps({'message': str(os.getpid())}), flush=True)
sys.stdout.write('{"message": "' + 'x' * (17 << 20)); sys.stdout.flush()
time.sleep(120)
)PY");
  const auto start = std::chrono::steady_clock::now();
  int pid = 0;
  // The callback turns each message into a number, so it also relies on the long line never being
  // delivered as a message.
  auto r = sidecar::run_cli_stage(std::make_shared<state::JobControl>(), ScriptedEngine::python(), engine.root(),
                                  engine.db_path(), "extract", "c", "rules", std::nullopt,
                                  [&](auto&&, auto, auto, auto, std::string message) { pid = std::stoi(message); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), proc_util::line_too_long_text());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  // Failing on a long line must end the engine as thoroughly as a cancel does: killed and reaped,
  // with no process left behind.
  EXPECT_TRUE(testsupport::wait_until_gone(pid));
}

// The script reads the key from its configuration and repeats it on both streams. The runner knows
// the configuration it sent, so it can replace the value in progress messages and in the final
// error text alike.
TEST(StageRunner, KeysOfTheConfigurationAreMaskedInMessagesAndErrors) {
  auto run = run_stage(R"PY(
key = json.loads(sys.stdin.read())['vlm']['api_key']
print(json.dumps({'message': 'calling with ' + key}), flush=True)
sys.stderr.write('HTTP 401 for key ' + key); sys.exit(1)
)PY",
                       std::string(R"({"vlm":{"api_key":"sk-stage-secret-123456"}})"));
  ASSERT_EQ(run.calls.size(), 1u);
  EXPECT_EQ(run.calls[0].message, "calling with [REDACTED]");
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error(), "HTTP 401 for key [REDACTED]");
}

TEST(OneShot, ReturnsTheOneJsonValueOrAPrefixedError) {
  struct Case { const char* body; std::optional<std::string> value; std::string error_start; };
  // The output must be one JSON value and nothing else: blanks around it are accepted, but a line
  // of text before it makes the parsing fail. DB and ROOT stand for paths known only once the
  // engine exists. Unlike a stage, a failure with empty error output does not mention the exit
  // code.
  const Case cases[] = {
      {"cfg = json.loads(sys.stdin.read()); print(json.dumps({'argv': sys.argv[1:], 'n': cfg['n']}))",
       R"({"argv":["--db","DB","--vault-root","ROOT","deliverable-lint","--case-id","c1","--config-stdin"],"n":5})", ""},
      {"print('loading model...'); print('{}')", std::nullopt, "格式规范体检失败（JSON 解析失败）: "},
      {"sys.exit(3)", std::nullopt, "格式规范体检失败: "},
      {"sys.stderr.write('  boom\\n'); sys.exit(1)", std::nullopt, "格式规范体检失败: boom"},
      {"print('  [1, 2] \\n')", "[1,2]", ""},
  };
  for (const auto& c : cases) {
    ScriptedEngine engine(c.body);
    state::AppState app(engine.root(), engine.db_path(), ScriptedEngine::python());
    auto r = sidecar::run_deliverable_cli_json(app, "deliverable-lint", {"--case-id", "c1"}, util::Json{{"n", 5}},
                                               "格式规范体检失败");
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error();
      std::string want = *c.value;
      // Replaces the first match, which must exist, since std::string::replace throws when given
      // npos. That is why the calls below are made only for the row that contains the marks.
      auto replace = [&](const std::string& from, const std::string& to) {
        want.replace(want.find(from), from.size(), to);
      };
      if (want.find("DB") != std::string::npos) {
        // The mark is replaced together with its quotes by the path as a JSON string, so
        // characters in the path that need escaping still match.
        replace("\"DB\"", util::Json(engine.db_path().string()).dump());
        replace("\"ROOT\"", util::Json(engine.root().string()).dump());
      }
      EXPECT_EQ(util::dump_compact(*r), want);
    } else {
      ASSERT_FALSE(r.has_value()) << c.body;
      // Selects the row with empty error output, whose whole text is known. The parse failure also
      // ends in a blank, but parser details follow it, so only its start is compared, as with the
      // "boom" row.
      if (c.error_start.back() == ' ' && c.error_start.find("JSON") == std::string::npos)
        EXPECT_EQ(r.error(), c.error_start) << "empty error output leaves the colon and blank";
      else
        EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
    }
  }
}

TEST(CleanPythonError, ReducesToTheLastMeaningfulLine) {
  struct Case { std::string err, want; };
  const std::string traceback =
      "Traceback (most recent call last):\n"
      "  File \"/x/core/cli.py\", line 10, in <module>\n"
      "    main()\n"
      "  File \"/x/core/redaction.py\", line 3, in main\n"
      "    raise ValueError('bad key')\n"
      "ValueError: bad key\n";
  // A locked database is recognised in any letter case and on any line, and the busy text then
  // replaces everything else. A traceback shrinks to its last line that is not indented, so the
  // caret line under the SyntaxError is passed over. When a traceback has no such line after its
  // heading, the whole trimmed text is kept.
  const Case cases[] = {
      {"", "扫描失败: 子进程未返回错误详情"},
      {" \n\n \t\n", "扫描失败: 子进程未返回错误详情"},
      {"warning\nsqlite3.OperationalError: DataBase IS LOCKED\nother", "扫描失败: 案件数据库正忙（后台任务正在写入），请稍候几秒再试"},
      {"database table is locked", "扫描失败: 案件数据库正忙（后台任务正在写入），请稍候几秒再试"},
      {traceback, "扫描失败: ValueError: bad key"},
      {"Traceback (most recent call last):\r\n  File \"a.py\", line 1\r\n    x = (\r\nSyntaxError: bad\r\n     ^~~~\r\n",
       "扫描失败: SyntaxError: bad"},
      {"Traceback (most recent call last):\n  File \"a.py\", line 1, in f\n",
       "扫描失败: Traceback (most recent call last):\n  File \"a.py\", line 1, in f"},
      {"one line", "扫描失败: one line"},
  };
  for (const auto& c : cases) EXPECT_EQ(sidecar::format_clean_python_error("扫描失败", c.err), c.want) << c.err;
}

}  // namespace
