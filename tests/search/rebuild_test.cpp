// The rebuild command against a recording engine: its command line, its
// standard input, and how the engine's answer and failures are read.
#include <gtest/gtest.h>

#include <fstream>

#include "search/search_fixture.h"
#include "support/scripted_engine.h"

namespace {

using namespace searchtest;

// Records each run (arguments, standard input, environment, folder) and
// answers as the file "mode" says.
const char* kRecordingEngine = R"(
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "calls.jsonl"), "a") as f:
    f.write(json.dumps({"argv": sys.argv[1:], "stdin": sys.stdin.read() if sys.stdin else None,
                        "cwd": os.getcwd(), "utf8": os.environ.get("PYTHONUTF8"),
                        "encoding": os.environ.get("PYTHONIOENCODING")}) + "\n")
mode_file = os.path.join(here, "mode")
mode = open(mode_file).read() if os.path.exists(mode_file) else "ok"
summary = '{"case_id": "c1", "provider": "local_builtin", "model_id": "local-legal-tfidf-256", "dimensions": 256, "total_blocks": 5, "indexed_blocks": 4, "skipped_cached": 1, "elapsed_ms": 12}'
answers = {
    "ok": summary + "\n",
    "reordered": '{"elapsed_ms": 3, "extra": [1], "skipped_cached": 0, "indexed_blocks": 2, "total_blocks": 2, "dimensions": 8, "model_id": "m", "provider": "p", "case_id": "c1"}',
    "array": '["c1", "p", "m", 8, 2, 2, 0, 3]',
    "log_first": "loading model\n" + summary,
    "two_values": summary + "\n" + summary,
    "negative": summary.replace('"elapsed_ms": 12', '"elapsed_ms": -1'),
    "fraction": summary.replace('"elapsed_ms": 12', '"elapsed_ms": 1.5'),
    "missing": summary.replace(', "elapsed_ms": 12', ''),
    "repeated": summary.replace('"elapsed_ms": 12', '"elapsed_ms": 12, "elapsed_ms": 13'),
    "short_array": '["c1", "p", "m", 8, 2, 2, 0]',
}
if mode == "fail_silent":
    sys.exit(3)
if mode == "fail":
    sys.stderr.write("Traceback ...\nRuntimeError: key sk-live-secret-0042 refused\n")
    sys.exit(1)
sys.stdout.write(answers[mode])
)";

// Each test gets its own engine folder, so the record of calls starts empty and no mode is set,
// which the script takes as ok.
class RecordedRebuild : public ::testing::Test {
 protected:
  // The engine is declared before cmd because members are built in that order and cmd takes its
  // root and database path from it.
  RecordedRebuild() : engine(kRecordingEngine), cmd(engine.root(), engine.db_path()) {}
  lib::Answer call(const Json& req) { return cmd.call("rebuild_case_embeddings", {{"req", req}}); }
  // The script appends one line for each run, so the last line is the latest call. If the engine
  // never ran there is no file, the loop reads nothing and the result is null.
  Json last_call() {
    std::ifstream in(engine.root() / "core" / "calls.jsonl");
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return Json::parse(last.empty() ? "null" : last);
  }
  // The stream is a temporary that closes at the end of the statement, so the mode is on disk
  // before the next call starts the script.
  void set_mode(const std::string& mode) { std::ofstream(engine.root() / "core" / "mode") << mode; }
  testsupport::ScriptedEngine engine;
  Commands cmd;
};

TEST_F(RecordedRebuild, CommandLineAndStandardInput) {
  using Args = std::vector<std::string>;
  // The tail is what follows the fixed head of the command line. In the case named everything, the
  // model and base URL are trimmed, while the provider and the key keep their spaces and the
  // unknown field is ignored. Blank optional values add no argument. An absent or null provider
  // becomes local_builtin, but an empty one is passed on. In the array form the third element is
  // the model and the sixth the force flag.
  struct Case {
    std::string name;
    Json req;
    Args tail;
    std::string stdin_text;
  } cases[] = {
      {"case only", {{"case_id", "c1"}}, {"--provider", "local_builtin"}, ""},
      {"blank optional values", {{"case_id", "c1"}, {"model", "  "}, {"base_url", " "}, {"api_key", " \t"}, {"force", false}},
       {"--provider", "local_builtin"}, ""},
      {"everything", {{"case_id", "c1"}, {"provider", " openai "}, {"model", " text-emb "}, {"base_url", " http://h/v1 "},
                      {"api_key", "  sk-live-secret-0042 "}, {"force", true}, {"front_end_only", 1}},
       {"--provider", " openai ", "--model", "text-emb", "--base-url", "http://h/v1", "--force", "--config-stdin"},
       R"({"api_key":"  sk-live-secret-0042 "})"},
      {"empty provider passed on", {{"case_id", "c1"}, {"provider", ""}, {"provider_hint", nullptr}}, {"--provider", ""}, ""},
      {"array form", Json::array({"c1", nullptr, "m", nullptr, nullptr, true}),
       {"--provider", "local_builtin", "--model", "m", "--force"}, ""},
  };
  for (const auto& c : cases) {
    auto a = call(c.req);
    ASSERT_TRUE(a) << c.name << ": " << a.error();
    const Json rec = last_call();
    Args argv = rec["argv"];
    const Args head{"--db", engine.db_path().string(), "--vault-root", engine.root().string(), "embed", "--case-id", "c1"};
    // The head has seven elements and a provider option always follows, so at least eight are
    // needed. The check must come before the iterators below step seven places forward.
    ASSERT_GE(argv.size(), head.size() + 1) << c.name;
    EXPECT_EQ(Args(argv.begin(), argv.begin() + 7), head) << c.name;
    EXPECT_EQ(Args(argv.begin() + 7, argv.end()), c.tail) << c.name;
    // The script would record null if it had no standard input, so an empty string shows that the
    // stream was there and ended at once.
    EXPECT_EQ(rec["stdin"], c.stdin_text) << c.name;
    EXPECT_EQ(rec["cwd"], engine.root().string());
    // These two variables make Python read and write UTF-8 whatever the locale of the machine.
    EXPECT_EQ(rec["utf8"], "1");
    EXPECT_EQ(rec["encoding"], "utf-8");
    // Other processes can list a program's arguments, so the key may travel only through standard
    // input.
    for (const auto& arg : argv) EXPECT_EQ(std::string(arg).find("sk-live"), std::string::npos) << c.name;
  }
}

TEST_F(RecordedRebuild, RequestsThatCannotBeReadAreRefusedBeforeTheEngine) {
  // The text names the command, the argument and the field. The array form needs exactly six
  // elements: five are refused although the missing one would be optional in the object form, and
  // so are seven.
  struct Case {
    Json req;
    std::string want;
  } cases[] = {
      {{{"provider", "x"}}, "invalid args `req` for command `rebuild_case_embeddings`: missing field `case_id`"},
      {{{"case_id", "c1"}, {"force", "yes"}},
       "invalid args `req` for command `rebuild_case_embeddings`: invalid type: string \"yes\", expected a boolean at field `force`"},
      {{{"case_id", 7}}, "invalid args `req` for command `rebuild_case_embeddings`: invalid type: integer `7`, expected a string at field `case_id`"},
      {Json::array({"c1", nullptr, nullptr, nullptr, nullptr}),
       "invalid args `req` for command `rebuild_case_embeddings`: invalid length 5, expected 6 elements in sequence"},
      {Json::array({"c1", nullptr, nullptr, nullptr, nullptr, false, 1}),
       "invalid args `req` for command `rebuild_case_embeddings`: invalid length 7, expected 6 elements in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(call(c.req)), c.want) << c.req.dump();
  // Checked after all the refusals, so it covers each of them: the first engine run would have
  // left a line in the record.
  EXPECT_TRUE(last_call().is_null()) << "no engine ran";
  // Here the req key itself is absent, which is reported in other words than a field missing
  // inside it.
  EXPECT_EQ(text_of(cmd.call("rebuild_case_embeddings", Json::object())),
            "invalid args `req` for command `rebuild_case_embeddings`: command rebuild_case_embeddings missing required "
            "key req");
}

TEST_F(RecordedRebuild, EngineAnswersAndFailures) {
  // The answer as the command gives it back: compact and in this fixed key order, whatever order
  // or spacing the engine used.
  const std::string summary =
      R"({"case_id":"c1","provider":"local_builtin","model_id":"local-legal-tfidf-256","dimensions":256,)"
      R"("total_blocks":5,"indexed_blocks":4,"skipped_cached":1,"elapsed_ms":12})";
  // The same values spaced as the script prints them, since a parse error quotes the raw output.
  // For the negative case the last three characters, 12}, are cut off and -1} put in their place,
  // and the parenthesis after it closes the quotation.
  const std::string raw_summary =
      R"({"case_id": "c1", "provider": "local_builtin", "model_id": "local-legal-tfidf-256", "dimensions": 256, )"
      R"("total_blocks": 5, "indexed_blocks": 4, "skipped_cached": 1, "elapsed_ms": 12})";
  // The prefix_only flag is for messages whose end is not pinned here. An array is read by
  // position and extra object fields are dropped, but text before the JSON, a second value or a
  // repeated key fails the parse. A failed run shows its standard error trimmed, so the silent one
  // ends right after the prefix.
  struct Case {
    std::string mode, want;
    bool prefix_only = false;
  } cases[] = {
      {"ok", summary},
      {"reordered", R"({"case_id":"c1","provider":"p","model_id":"m","dimensions":8,"total_blocks":2,)"
                    R"("indexed_blocks":2,"skipped_cached":0,"elapsed_ms":3})"},
      {"array", R"({"case_id":"c1","provider":"p","model_id":"m","dimensions":8,"total_blocks":2,)"
                R"("indexed_blocks":2,"skipped_cached":0,"elapsed_ms":3})"},
      {"log_first", "解析语义索引结果失败: ", true},
      {"two_values", "解析语义索引结果失败: ", true},
      {"negative", "解析语义索引结果失败: invalid value: integer `-1`, expected an unsigned integer at field `elapsed_ms` (" +
                       raw_summary.substr(0, raw_summary.size() - 3) + "-1})"},
      {"fraction", "解析语义索引结果失败: invalid type: floating point `1.5`, expected an integer at field `elapsed_ms`", true},
      {"missing", "解析语义索引结果失败: missing field `elapsed_ms`", true},
      {"repeated", "解析语义索引结果失败: ", true},
      {"short_array", "解析语义索引结果失败: missing field `elapsed_ms`", true},
      {"fail_silent", "语义索引构建失败: "},
      {"fail", "语义索引构建失败: Traceback ...\nRuntimeError: key [REDACTED] refused"},
  };
  for (const auto& c : cases) {
    set_mode(c.mode);
    // The key is sent in each mode, because the failing script repeats it on standard error and
    // the message must show [REDACTED] instead.
    const std::string got =
        text_of(call({{"case_id", "c1"}, {"provider", "x"}, {"api_key", "sk-live-secret-0042"}}));
    if (c.prefix_only) EXPECT_TRUE(got.starts_with(c.want)) << c.mode << ": " << got;
    else EXPECT_EQ(got, c.want) << c.mode;
    // Checked for the successful answers as well as for the failures.
    EXPECT_EQ(got.find("sk-live"), std::string::npos) << c.mode;
  }
  // A failed parse shows the whole output, not trimmed, in parentheses.
  set_mode("log_first");
  // The log line stays in the message, so the reader can see what stood in front of the JSON.
  const std::string got = text_of(call({{"case_id", "c1"}}));
  EXPECT_TRUE(got.ends_with("(loading model\n" + raw_summary + ")")) << got;
}

TEST(Rebuild, EngineThatCannotStart) {
  SearchVault v;
  // The third argument is the interpreter, here a path in the temporary folder with no file behind
  // it. The start itself fails, and the system's error 2 is reported rather than an engine
  // failure.
  Commands cmd(v.root(), v.db(), (v.tmp() / "no-such-python").string());
  EXPECT_EQ(text_of(cmd.call("rebuild_case_embeddings", {{"req", {{"case_id", "c1"}}}})),
            "无法启动语义向量构建脚本: No such file or directory (os error 2)");
}

}  // namespace
