// The single-item import against a scripted runner and engine: the exact
// command lines, and every way an item can end.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "import/import_fixture.h"
#include "util/json.h"

namespace {

using namespace importtest;
using sidecar::ItemCancelled;
using sidecar::ItemCompleted;
using sidecar::ItemFailure;
using testsupport::ScriptedEngine;

// core/cli.py logs its arguments; ingest or extract fail when plan.json says so.
constexpr const char* kCli = R"(
with open('calls.log', 'a') as f:
    f.write(json.dumps(sys.argv[1:]) + '\n')
plan = json.load(open('plan.json')) if os.path.exists('plan.json') else {}
sub = 'ingest' if 'ingest' in sys.argv else 'extract'
if plan.get(sub + '_fail'):
    sys.stderr.write('\n  ' + sub + ': case not found  \n')
    sys.exit(1)
print('{}')
)";

// The runner logs its arguments and standard input, then follows plan.json.
constexpr const char* kRunner = R"(import json, os, signal, sys, time
args = sys.argv[1:]
stdin = sys.stdin.read()
plan = json.load(open('plan.json'))
with open('calls.log', 'a') as f:
    f.write(json.dumps(['RUNNER'] + args + ['STDIN=' + stdin]) + '\n')
out = args[args.index('--output') + 1]
for line in plan.get('lines', []):
    print(line, flush=True)
if plan.get('blocks'):
    os.makedirs(out, exist_ok=True)
    open(os.path.join(out, 'blocks.jsonl'), 'w').write('{}\n')
sys.stderr.write(plan.get('stderr', ''))
sys.stderr.flush()
if plan.get('kill'):
    os.kill(os.getpid(), signal.SIGKILL)
time.sleep(plan.get('sleep', 0))
sys.exit(plan.get('exit', 0))
)";

// Stands in for a whole engine installation: the root holds both scripts above, the plan that
// steers them and the log they append to. The scripts open plan.json and calls.log by relative
// name, so they depend on being started with the engine root as working directory. Runner and
// command line share one log, so the order of its lines is the order in which the processes ran.
class Scripted {
 public:
  // The runner's path derives from engine_, which is declared first and so constructed first. The
  // temporary stream closes at the end of its statement, so the script is complete on disk before
  // a process can read it.
  Scripted() : engine_(kCli) { runner_ = engine_.root() / "runner.py"; std::ofstream(runner_) << kRunner; }
  // Call this before a run that reaches the runner: kRunner opens plan.json unconditionally, while
  // kCli takes a missing file for an empty plan. A second call replaces the earlier plan.
  void plan(const util::Json& p) { std::ofstream(engine_.root() / "plan.json") << p.dump(); }
  // Gives one JSON array per started process. A runner entry begins with "RUNNER" and ends with
  // its standard input; an entry of the command line holds its arguments alone. With no log file
  // the result is empty.
  std::vector<util::Json> calls() const {
    std::ifstream in(engine_.root() / "calls.log");
    std::vector<util::Json> out;
    for (std::string l; std::getline(in, l);) out.push_back(util::Json::parse(l));
    return out;
  }
  // The name may contain folders, which are created below inbox. The bytes are a placeholder
  // whatever the extension says, which is enough because the scripted runner never opens its
  // input.
  fs::path file(const std::string& name) const {
    auto p = engine_.root() / "inbox" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "content";
    return p;
  }
  // Each call makes its own JobControl, so cancelling one request leaves the others alone. Resume,
  // replace, pages and provenance keep their defaults here, and the tests change them on the
  // returned copy.
  sidecar::SingleItemRequest request(const fs::path& source) const {
    sidecar::SingleItemRequest r;
    r.control = std::make_shared<state::JobControl>();
    r.python = ScriptedEngine::python();
    r.runner = runner_;
    r.vault_root = engine_.root();
    r.db_path = engine_.db_path();
    r.case_id = "c1";
    r.source = source;
    r.display_name = source.filename().string();
    r.stem = source.stem().string();
    r.runner_config = R"({"vlm":{"api_key":"k"}})";
    return r;
  }
  const fs::path& root() const { return engine_.root(); }
  // The last folder is the case id that request() sets, so the two must change together.
  fs::path runs() const { return engine_.root() / "out" / "vault" / "runs" / "c1"; }

 private:
  ScriptedEngine engine_;
  fs::path runner_;
};

using Args = std::vector<std::string>;

// Compares complete argument lists, so an added, dropped or reordered argument fails the test.
TEST(SingleItemCommands, RunnerIngestAndExtractCommandLines) {
  Scripted s;
  s.plan({{"blocks", true}});
  const auto xls = s.root() / "inbox" / "Book.XLS";
  fs::create_directories(xls.parent_path());
  // A real workbook is needed here, because --sheets-json is expected only when the sheets could
  // be read; the next test shows the flag missing for a file that is no workbook.
  fs::copy_file(fixture("spreadsheets/book.xls"), xls);
  auto req = s.request(xls);
  req.pages = "  2-3 ";
  // Of the four values only two become flags: the first is trimmed, the blank one and the absent
  // one are left out, and "k1" goes through as it is.
  req.provenance = {" 原告 ", "   ", std::nullopt, "k1"};
  ASSERT_NE(as<ItemCompleted>(sidecar::run_single_item(req, Recorder().fn())), nullptr);

  const auto calls = s.calls();
  ASSERT_EQ(calls.size(), 3u);
  const std::string run = (s.runs() / "Book").string();
  const std::string sheets = run + "/_xls_sheets.json";
  EXPECT_EQ(calls[0].get<Args>(), (Args{"RUNNER", "--input", xls.string(), "--output", run, "--config-stdin",
                                        "--event-stream", "--sheets-json", sheets, "--resume", "--pages", "2-3",
                                        "STDIN=" + req.runner_config}));
  const std::string db = s.request(xls).db_path.string(), root = s.root().string();
  // The engine logs what follows "-m core.cli".
  EXPECT_EQ(calls[1].get<Args>(),
            (Args{"--db", db, "--vault-root", root, "ingest", "--case-id", "c1", "--output-dir", run,
                  "--source-file", xls.string(), "--replace", "--submitting-party", "原告", "--pinned-folder-key", "k1"}));
  EXPECT_EQ(calls[2].get<Args>(), (Args{"--db", db, "extract", "--case-id", "c1", "--mode", "rules"}));

  auto written = util::Json::parse(testsupport::read_file(sheets));
  ASSERT_TRUE(written.is_array());
  ASSERT_FALSE(written.empty());
  // Parsed a second time as ordered JSON, because the check below is about the order in which the
  // keys stand in the file.
  const auto first_sheet = util::OrderedJson::parse(testsupport::read_file(sheets))[0];
  std::vector<std::string> keys;
  for (auto it = first_sheet.begin(); it != first_sheet.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (Args{"name", "total_rows", "total_cols", "truncated", "header_row_idx", "col_widths_px", "rows",
                        "merges"}));
}

TEST(SingleItemCommands, OptionalFlagsLeftOut) {
  Scripted s;
  s.plan({{"blocks", true}});
  auto req = s.request(s.file("broken.xls"));  // not a workbook: the runner reads it itself
  // Pages made only of spaces count as no selection, so no --pages flag may appear.
  req.pages = "   ";
  req.resume = false;
  req.replace = false;
  ASSERT_NE(as<ItemCompleted>(sidecar::run_single_item(req, Recorder().fn())), nullptr);
  const auto calls = s.calls();
  const std::string run = (s.runs() / "broken").string();
  EXPECT_EQ(calls[0].get<Args>(), (Args{"RUNNER", "--input", req.source.string(), "--output", run, "--config-stdin",
                                        "--event-stream", "STDIN=" + req.runner_config}));
  const auto ingest = calls[1].get<Args>();
  EXPECT_EQ(std::find(ingest.begin(), ingest.end(), "--replace"), ingest.end());
  // The source path being last shows that nothing follows --source-file: neither --replace nor any
  // provenance flag.
  EXPECT_EQ(ingest.back(), req.source.string());
}

// One row of the table below: the plan drives the runner, and the other fields say how the item
// must end. The flag detail tells only whether the failure carries a longer explanation, not what
// it says.
struct Ending {
  const char* name;
  util::Json plan;
  const char* code;  // "" for completed
  const char* message;
  bool detail;
};

// The rows fix an order of precedence. Exit 1 with a blocks file succeeds, while exit 0 without
// one fails. Exit 6 beats a line that says NETWORK_ERROR; exit 2 takes its category from the line,
// and exit 3 its code QUOTA. With nothing else to go by the code is built from the exit status, -1
// standing for a signal.
TEST(SingleItemEndings, ExitCodesAndLinesDecideTheOutcome) {
  const Ending endings[] = {
      {"exit 1 with blocks is success", {{"exit", 1}, {"blocks", true}}, "", "", false},
      {"exit 0 without blocks", {{"exit", 0}}, "RUNNER_EXIT_0", "解析失败 (RUNNER_EXIT_0): ", false},
      {"exit 5 is a network failure", {{"exit", 5}},
       "NETWORK_ERROR", "网络连接中断或超时（已完成页已保留断点缓存，未转本地 OCR；恢复网络后可一键续传）", true},
      {"exit 6 wins over the lines", {{"exit", 6}, {"lines", {R"({"event":"error","error_category":"NETWORK_ERROR"})"}}},
       "AUTH_OR_MODEL_ERROR", "API Key 无效或所选模型不支持视觉输入（未转本地 OCR；请在设置检查模型/Key）", true},
      {"category from an error line", {{"exit", 2}, {"lines", {R"({"event":"error","error_category":"AUTH_OR_MODEL_ERROR"})"}}},
       "AUTH_OR_MODEL_ERROR", "API Key 无效或所选模型不支持视觉输入（未转本地 OCR；请在设置检查模型/Key）", true},
      {"other category with the error output", {{"exit", 3}, {"stderr", "\n  boom\nsecond line  \n"},
                                                {"lines", {R"({"event":"job_aborted_recoverable","code":"QUOTA"})"}}},
       "QUOTA", "解析失败 (QUOTA): boom\nsecond line", false},
      {"killed by a signal", {{"kill", true}}, "RUNNER_EXIT_-1", "解析失败 (RUNNER_EXIT_-1): ", false},
  };
  for (const auto& c : endings) {
    SCOPED_TRACE(c.name);
    // Every row gets a fresh root. All rows import a.pdf, so a shared one would let the blocks
    // file of the first row, or its log entries, decide the later ones.
    Scripted s;
    s.plan(c.plan);
    Recorder rec;
    auto outcome = sidecar::run_single_item(s.request(s.file("a.pdf")), rec.fn());
    if (std::string(c.code).empty()) {
      EXPECT_NE(as<ItemCompleted>(outcome), nullptr) << rec.dump();
      continue;
    }
    auto failed = as<ItemFailure>(outcome);
    ASSERT_NE(failed, nullptr) << rec.dump();
    EXPECT_EQ(failed->code, c.code);
    EXPECT_EQ(failed->detail.has_value(), c.detail);
    EXPECT_EQ(rec.said.back().stage, "failed");
    EXPECT_EQ(rec.said.back().event, c.code);
    EXPECT_EQ(rec.said.back().message, c.message);
    EXPECT_EQ(s.calls().size(), 1u) << "no ingest after a failed transcription";
  }
}

// Traces the running figures: the first line gives 100 tokens and 7 pages, the last adds 150
// tokens, making 250, and its total "x" is no number, so 7 stays. The two lines between them
// produce no event. A line without an event name is reported as "info".
TEST(SingleItemEndings, FailedEventCarriesTheLastTotalAndTokenSum) {
  Scripted s;
  s.plan({{"exit", 4}, {"stderr", "bad"},
          {"lines", {R"({"total_tokens":100,"total_pages":7})", "not json", "", R"({"total_tokens":150,"total":"x"})"}}});
  Recorder rec;
  auto outcome = sidecar::run_single_item(s.request(s.file("a.pdf")), rec.fn());
  auto failed = as<ItemFailure>(outcome);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->text, "bad");
  ASSERT_EQ(rec.said.size(), 4u) << rec.dump();  // init, two lines, failed
  EXPECT_EQ(rec.said[1].message, "事件: info");
  EXPECT_EQ(rec.said.back().total, 7u);
  EXPECT_EQ(rec.said.back().total_tokens, 250u);
  EXPECT_EQ(rec.said.back().page, std::nullopt);
}

TEST(SingleItemEndings, IngestFailureAndStartFailure) {
  Scripted s;
  s.plan({{"blocks", true}, {"ingest_fail", true}, {"lines", {R"({"event":"page_done","page":1,"total":2})"}}});
  Recorder rec;
  auto outcome = sidecar::run_single_item(s.request(s.file("a.txt")), rec.fn());
  auto failed = as<ItemFailure>(outcome);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->code, "INGEST_FAILED");
  EXPECT_EQ(failed->text, "ingest: case not found");
  // The page shown when ingest starts is the total of 2 that the runner announced, not the 1 page
  // it reported done.
  EXPECT_EQ(rec.find("ingest_start")->page, 2u);
  EXPECT_EQ(rec.said.back().event, "ingest_failed");
  EXPECT_EQ(rec.said.back().message, "入库失败: ingest: case not found");

  auto req = s.request(s.file("b.txt"));
  // With no interpreter to start, the item fails before any figures exist, so total and tokens
  // must be absent rather than zero.
  req.python = s.root() / "no-such-python";
  Recorder rec2;
  outcome = sidecar::run_single_item(req, rec2.fn());
  failed = as<ItemFailure>(outcome);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->code, "SPAWN_ERROR");
  EXPECT_TRUE(failed->text.starts_with("无法启动 Python 边车: ")) << failed->text;
  EXPECT_EQ(rec2.said.back().event, "spawn_error");
  EXPECT_EQ(rec2.said.back().total, std::nullopt);
  EXPECT_EQ(rec2.said.back().total_tokens, std::nullopt);
}

// A failed extraction leaves the item completed, without claiming the
// timeline was brought up to date.
TEST(SingleItemEndings, FailedExtractionDoesNotClaimTheTimeline) {
  Scripted s;
  s.plan({{"blocks", true}, {"extract_fail", true}});
  Recorder rec;
  auto outcome = sidecar::run_single_item(s.request(s.file("a.txt")), rec.fn());
  auto done = as<ItemCompleted>(outcome);
  ASSERT_NE(done, nullptr);
  // The plan prints no lines, so no page count was announced; the completed item still counts one
  // page.
  EXPECT_EQ(done->pages, 1u);
  EXPECT_EQ(rec.said.back().event, "item_completed");
  EXPECT_EQ(rec.said.back().message, "《a.txt》已完成解析与入库，但主体与时间线抽取未成功，可稍后重新抽取");
}

// The runner would sleep for 30 seconds, so returning within 10 shows that it was not waited for.
TEST(SingleItemEndings, CancelKillsTheRunnerBeforeOrDuringTheRun) {
  using Clock = std::chrono::steady_clock;
  {
    Scripted s;
    s.plan({{"lines", {R"({"event":"page_started","page":1,"total":3})"}}, {"sleep", 30}});
    auto req = s.request(s.file("a.pdf"));
    Recorder rec;
    // Cancels from inside the progress callback. The page_started line is printed before the
    // sleep, so the request arrives while the runner is alive, and its total of 3 must survive
    // into the last event.
    rec.on_event = [&](const Said& said) {
      if (said.stage == "transcribing") req.control->cancel();
    };
    const auto started = Clock::now();
    auto outcome = sidecar::run_single_item(req, rec.fn());
    EXPECT_NE(as<ItemCancelled>(outcome), nullptr) << rec.dump();
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(rec.said.back().message, "《a.pdf》解析已中止（已完成页已保留断点缓存）");
    EXPECT_EQ(rec.said.back().total, 3u);
  }
  {
    Scripted s;
    s.plan({{"sleep", 30}, {"blocks", true}});
    auto req = s.request(s.file("a.pdf"));
    // The flag is set before the run begins. The plan also writes a blocks file, so a run that
    // overlooked the flag could not pass for a cancelled one.
    req.control->cancelled = true;
    const auto started = Clock::now();
    Recorder rec;
    EXPECT_NE(as<ItemCancelled>(sidecar::run_single_item(req, rec.fn())), nullptr);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(rec.said.back().event, "item_cancelled");
  }
}

}  // namespace
