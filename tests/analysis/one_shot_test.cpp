// The one-shot engine call against real engine processes: the common edge
// cases, input written while output is read, the output bounds, and keys
// kept out of messages, the command line and the environment.
#include <gtest/gtest.h>

#include <fstream>

#include "deliverables/deliverables_fixture.h"
#include "proc_util/io.h"
#include "sidecar/model_payload.h"
#include "sidecar/one_shot.h"
#include "support/process_probe.h"
#include "support/scripted_engine.h"
#include "util/text.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ScriptedEngine;
using util::Json;

// The tests below place this value in an api_key and then search messages, arguments and
// environment for it. TheKeyTravelsOnlyOnStandardInput spells it out again in its expected input,
// so both must change together.
constexpr const char* kKey = "sk-one-shot-secret-7777";

// The first three texts prefix a failure to start, to collect the output, and of the run itself;
// the fifth prefixes unreadable output. The first flag cuts the engine's error output down to its
// last line, and the second appends the raw output to a parse failure. The two constants differ
// only in these flags, so a pair of calls shows what each one changes.
const sidecar::EngineTexts kPlain{"启动失败", "等待失败", "运行失败", false, "解析失败", true};
const sidecar::EngineTexts kReduced{"启动失败", "等待失败", "运行失败", true, "解析失败", false};

// Builds a new AppState for each call, so one engine can be run several times in a test with
// nothing carried over but its files. Passing another `python` is how a test makes the start
// itself fail.
std::expected<Json, std::string> run(const ScriptedEngine& e, const sidecar::EngineTexts& texts,
                                     std::optional<Json> input = std::nullopt,
                                     std::string python = ScriptedEngine::python()) {
  state::AppState app(e.root(), e.db_path(), python);
  sidecar::EngineCall call{"tool", {"--case-id", "c1"}, std::move(input)};
  return sidecar::run_engine_json(app, call, texts);
}

TEST(OneShotCall, CommonEdgeCases) {
  struct Case {
    std::string body;
    const sidecar::EngineTexts* texts;
    std::optional<std::string> value;  // the answer, compact
    std::string error;                 // else the whole message, or its start when it ends with "…"
  };
  // An answer counts only if the whole output is one JSON value and the engine ends cleanly. Blank
  // lines around it are accepted, a log line after it is not, and the last row fails although it
  // printed a complete `{}` before signal 9. A repeated key takes its last value. An empty error
  // output leaves the plain message with its bare prefix, while the reduced one puts a fixed
  // sentence there.
  const Case cases[] = {
      {"pass", &kPlain, std::nullopt, "解析失败: …"},
      {"print('{\"a\": 1}'); print('loaded in 3s')", &kPlain, std::nullopt, "解析失败: …"},
      {"print('\\n\\n  {\"a\": [1, 2]}  \\n\\n')", &kPlain, R"({"a":[1,2]})", ""},
      {"print('{\"a\": 1, \"a\": 2}')", &kPlain, R"({"a":2})", ""},
      {"sys.exit(1)", &kPlain, std::nullopt, "运行失败: "},
      {"sys.exit(1)", &kReduced, std::nullopt, "运行失败: 子进程未返回错误详情"},
      {"sys.stderr.write('line one\\nline two\\n'); sys.exit(2)", &kPlain, std::nullopt, "运行失败: line one\nline two"},
      {"sys.stderr.write('line one\\nline two\\n'); sys.exit(2)", &kReduced, std::nullopt, "运行失败: line two"},
      {"sys.stderr.write('sqlite3.OperationalError: database is locked'); sys.exit(1)", &kReduced, std::nullopt,
       "运行失败: 案件数据库正忙（后台任务正在写入），请稍候几秒再试"},
      {"print('{}', flush=True); os.kill(os.getpid(), 9)", &kPlain, std::nullopt, "运行失败: "},
  };
  for (const auto& c : cases) {
    ScriptedEngine e(c.body);
    auto r = run(e, *c.texts);
    if (c.value) {
      ASSERT_TRUE(r) << c.body << ": " << r.error();
      EXPECT_EQ(util::dump_compact(*r), *c.value) << c.body;
    } else if (c.error.ends_with("…")) {
      ASSERT_FALSE(r) << c.body;
      // The ellipsis takes 3 bytes in UTF-8, so dropping 3 bytes leaves just the prefix to
      // compare.
      EXPECT_TRUE(r.error().starts_with(c.error.substr(0, c.error.size() - 3))) << c.body << ": " << r.error();
      // For "解析失败: …" the expected text is 17 bytes and the prefix 14, so at least 4 bytes of
      // reason must follow.
      EXPECT_GT(r.error().size(), c.error.size()) << "the reader's reason follows: " << r.error();
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error(), c.error) << c.body;
    }
  }
  ScriptedEngine e("print('not json')");
  EXPECT_TRUE(run(e, kPlain).error().ends_with(" (not json\n)")) << "the whole output, untrimmed";
  // The same output under kReduced, whose last flag is false: the message must leave the raw text
  // out.
  EXPECT_EQ(run(e, kReduced).error().find("(not json"), std::string::npos);
  // No process exists in this case, so the message carries the system's reason for the failed
  // start instead of any engine output.
  auto missing = run(e, kPlain, std::nullopt, "/nonexistent/python3");
  EXPECT_TRUE(missing.error().starts_with("启动失败: No such file or directory")) << missing.error();
}

TEST(OneShotCall, InputIsWrittenWhileAnEngineThatWritesFirstIsRead) {
  // 1 MiB of output and of error output (more than a pipe holds) before the
  // engine reads a 4 MiB input: writing it whole first would deadlock.
  ScriptedEngine e(R"PY(
sys.stdout.write('{"pad": "' + 'p' * (1 << 20)); sys.stdout.flush()
sys.stderr.write('e' * (1 << 20)); sys.stderr.flush()
cfg = json.loads(sys.stdin.read())
sys.stdout.write('", "read": %d}' % len(cfg["blob"]))
)PY");
  // The script prints the first half of its JSON before reading and the second half after it. The
  // answer therefore parses only if both output pipes were drained while the 4,194,304 input bytes
  // were still being written.
  auto r = run(e, kPlain, Json{{"blob", std::string(4 << 20, 'b')}});
  // Shortened because a parse failure under kPlain would quote the whole output, here over 1 MiB.
  ASSERT_TRUE(r) << r.error().substr(0, 200);
  EXPECT_EQ((*r)["read"], 4 << 20);
  EXPECT_EQ((*r)["pad"].get<std::string>().size(), 1u << 20);
}

// The script writes 65 MiB and then sleeps for 120 s. The output bound must stay below 65 MiB for
// this test to work; with a larger one the call would wait out the sleep and fail with another
// message.
TEST(OneShotCall, OversizeOutputFailsAndTheEngineIsKilledAndReaped) {
  ScriptedEngine e(R"PY(
open('pid', 'w').write(str(os.getpid()))
chunk = 'x' * (1 << 20)
for _ in range(65):
    sys.stdout.write(chunk)
sys.stdout.flush()
time.sleep(120)
)PY");
  // The limit of 60 s is half the script's sleep, so a call that waited for the engine to end by
  // itself cannot pass.
  const auto start = std::chrono::steady_clock::now();
  auto r = run(e, kPlain, Json{{"k", 1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "等待失败: " + proc_util::output_too_large_text());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << "not left to sleep";
  // The script writes its pid before the first chunk, so the file is there by the time the bound
  // is hit.
  const pid_t pid = std::stoi(testsupport::read_file(e.root() / "pid"));
  EXPECT_TRUE(testsupport::wait_until_gone(pid));
}

// The character is 3 bytes long, so the script writes 1,572,864 bytes of it before the real cause.
// A cut at an arbitrary byte would usually split a character, which the check for 早 right after
// the marker and the UTF-8 check would both notice.
TEST(OneShotCall, LongErrorOutputKeepsItsMarkedTail) {
  ScriptedEngine e(R"PY(
sys.stderr.write('早' * (1 << 19) + '\nValueError: the real cause\n')
sys.exit(1)
)PY");
  auto r = run(e, kPlain);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("运行失败: …（前文已截断）\n早")) << r.error().substr(0, 80);
  EXPECT_TRUE(r.error().ends_with("ValueError: the real cause"));
  // The extra 100 bytes leave room for what is put before the tail: 14 bytes of prefix and 25 of
  // marker line, 39 together.
  EXPECT_LE(r.error().size(), proc_util::kErrorTailBytes + 100);
  EXPECT_TRUE(util::is_valid_utf8(r.error())) << "cut at a character boundary";
  // The reduced form needs the last line only, so no truncation marker appears in it.
  EXPECT_EQ(run(e, kReduced).error(), "运行失败: ValueError: the real cause");
}

// The three scripts send the key back along the three ways engine text enters a message: the whole
// error output, its last line, and the raw output quoted by a parse failure. Masking has to cover
// each of them.
TEST(OneShotCall, KeysEchoedByTheEngineAreMaskedInEveryMessage) {
  const Json input{{"vlm", {{"provider", "p"}, {"api_key", kKey}}}, {"options", {{"thinking", "disabled"}}}};
  const std::string echo = "raw = sys.stdin.read(); key = json.loads(raw)['vlm']['api_key']\n";
  struct Case { std::string body; const sidecar::EngineTexts* texts; };
  const Case cases[] = {
      {echo + "sys.stderr.write('refused ' + key); sys.exit(1)", &kPlain},
      {echo + "sys.stderr.write('Traceback\\nValueError: key ' + key); sys.exit(1)", &kReduced},
      {echo + "print('bad output ' + key)", &kPlain},
  };
  for (const auto& c : cases) {
    ScriptedEngine e(c.body);
    auto r = run(e, *c.texts, input);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().find(kKey), std::string::npos) << r.error();
    // Without this check the test would also pass if the engine's text were dropped altogether;
    // the marker shows that it was kept and only the key replaced.
    EXPECT_NE(r.error().find("[REDACTED]"), std::string::npos) << r.error();
  }
}

TEST(OneShotCall, TheKeyTravelsOnlyOnStandardInput) {
  // The engine records its command line, its environment and its input.
  ScriptedEngine e(R"PY(
raw = sys.stdin.read()
json.dump({'argv': sys.argv, 'env': dict(os.environ), 'stdin': raw}, open('seen.json', 'w'))
print('{}')
)PY");
  testsupport::ScopedEnv unrelated("TS_UNRELATED", "x");
  auto r = run(e, kPlain, Json{{"vlm", {{"api_key", kKey}}}});
  ASSERT_TRUE(r) << r.error();
  // The script opens seen.json by a relative name, so finding it here relies on the engine running
  // in the data root.
  const Json seen = Json::parse(testsupport::read_file(e.root() / "seen.json"));
  EXPECT_EQ(seen["stdin"], R"({"vlm":{"api_key":"sk-one-shot-secret-7777"}})") << "compact, no line break";
  EXPECT_EQ(seen["argv"].dump().find(kKey), std::string::npos);
  EXPECT_EQ(seen["env"].dump().find(kKey), std::string::npos);
  EXPECT_EQ(seen["env"]["PYTHONUTF8"], "1");
  EXPECT_EQ(seen["env"]["PYTHONIOENCODING"], "utf-8");
  // This call leaves the optional flags at their defaults; the second row of CommandLineVariants
  // shows a call that does set PYTHONPATH.
  EXPECT_FALSE(seen["env"].contains("PYTHONPATH"));
}

TEST(OneShotCall, CommandLineVariants) {
  ScriptedEngine e(R"PY(
print(json.dumps({'argv': sys.argv[1:], 'pp': os.environ.get('PYTHONPATH'), 'cwd': os.getcwd(),
                  'stdin': sys.stdin.read()}))
)PY");
  state::AppState app(e.root(), e.db_path(), ScriptedEngine::python());
  const std::string db = e.db_path().string(), root = e.root().string();
  // `pp` is the expected PYTHONPATH, where null means unset, since the script's `os.environ.get`
  // gives None. Arguments must arrive unchanged, blanks and empty strings included. With the two
  // flags of the second row the command line loses --vault-root and PYTHONPATH becomes the data
  // root.
  struct Case { sidecar::EngineCall call; std::vector<std::string> argv; Json pp; };
  const Case cases[] = {
      {{"tool", {"--case-id", " c1 ", "--x", ""}},
       {"--db", db, "--vault-root", root, "tool", "--case-id", " c1 ", "--x", ""}, nullptr},
      {{"extract", {"--case-id", "c1"}, std::nullopt, true, false}, {"--db", db, "extract", "--case-id", "c1"}, root},
  };
  for (const auto& c : cases) {
    auto r = sidecar::run_engine_json(app, c.call, kPlain);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["argv"].get<std::vector<std::string>>(), c.argv);
    EXPECT_EQ((*r)["pp"], c.pp);
    EXPECT_EQ((*r)["stdin"], "") << "no input: an empty standard input";
    // Both sides are resolved because getcwd reports the real path, while the temporary folder may
    // be reached through a symbolic link.
    EXPECT_EQ(fs::canonical((*r)["cwd"].get<std::string>()), fs::canonical(e.root()));
  }
}

TEST(CaseModelBlock, CaseLookupEndpointAndThinking) {
  dlvtest::RecordingEngine e;  // cases c1 (local_only) and c2
  state::AppState app(e.root(), e.db(), ScriptedEngine::python(), dlvtest::drafting_settings("http://127.0.0.1:9/v1"));
  const Json vlm{{"provider", "openai_compatible"}, {"model", dlvtest::kModel}, {"base_url", "http://127.0.0.1:9/v1"},
                 {"api_key", dlvtest::kKey}};
  struct Case { std::optional<std::string> thinking; std::string want; };
  // Only an absent value becomes "disabled". An empty string and " enabled" with its leading blank
  // are passed on exactly as given.
  for (const Case& c : {Case{std::nullopt, "disabled"}, Case{"", ""}, Case{" enabled", " enabled"}}) {
    auto m = sidecar::case_model_block(app, "c1", c.thinking);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->config, (Json{{"vlm", vlm}, {"options", {{"thinking", c.want}}}}));
    EXPECT_EQ(m->case_summary.id, "c1");
  }
  // Ids are compared exactly: another letter case or a trailing blank names no case, and the
  // message repeats the id untrimmed.
  for (const char* id : {"c404", "C1", "c1 "}) {
    auto missing = sidecar::case_model_block(app, id, std::nullopt);
    ASSERT_FALSE(missing) << id;
    EXPECT_EQ(missing.error(), std::string("案件不存在: ") + id);
  }
  // Case c1 exists in this data root, so the refusal can only come from the empty profile list.
  state::VlmSettings none;
  none.profiles.clear();
  state::AppState unconfigured(e.root(), e.db(), ScriptedEngine::python(), none);
  auto refused = sidecar::case_model_block(unconfigured, "c1", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "尚未配置任何算力方案，请先在「设置 → 算力配置」添加方案");
}

}  // namespace
