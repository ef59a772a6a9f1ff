// The MCP self-check against scripted servers (core/mcp_server.py replaced
// by a script that prints fixed answers) and against the real server.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "cases/cases_fixture.h"
#include "mcp/self_check.h"
#include "server_fixture.h"
#include "support/process_probe.h"

namespace {

using namespace mcptest;

// Runs the self-check against Python scripts that print prepared JSON-RPC lines, and finally
// against the real server. The helpers build the answers by request id: 1 for the handshake, 2 for
// the tool list and 3 for the case list. script_server must be called before check, which starts
// whatever core/mcp_server.py holds at that moment and returns the result as JSON. Failures are
// provoked by exit codes, a signal, a missing interpreter, a hang and an ignored SIGCHLD.
Json answer(int id, Json result) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }
Json init_answer() {
  return answer(1, {{"protocolVersion", "2025-03-26"}, {"serverInfo", {{"name", "fake"}, {"version", "9"}}}});
}
Json tools_answer(const Json& tools) { return answer(2, {{"tools", tools}}); }
// The case list travels as a string inside the content array, so it is JSON within JSON and gets
// parsed a second time. That lets a test pass text which isn't JSON at all.
Json cases_answer(const std::string& text) {
  return answer(3, {{"content", Json::array({{{"type", "text"}, {"text", text}}})}});
}
Json two_tools() { return Json::array({{{"name", "list_cases"}}, {{"name", "search_evidence"}}}); }

class SelfCheckTest : public ServerTest {
 protected:
  // The server becomes a script that reads its input, prints `out`, writes
  // `err` to standard error and exits with `code`.
  void script_server(const std::vector<std::string>& out, const std::string& err = "", int code = 0) const {
    std::string text;
    for (const auto& l : out) text += l + "\n";
    // A dumped JSON string serves as a Python string literal, because its quotes and escapes such
    // as \n mean the same there. The script reads its input to the end first, so it answers only
    // once the check has closed its side of the pipe.
    tmp.write("root/core/mcp_server.py", "import sys\nsys.stdin.read()\nsys.stdout.write(" + Json(text).dump() +
                                             ")\nsys.stderr.write(" + Json(err).dump() + ")\nsys.exit(" +
                                             std::to_string(code) + ")\n");
  }
  Json check() const { return util::parse_json_lenient(util::dump_compact(mcp::to_json(mcp::test_mcp_server(*app)))); }
};

TEST_F(SelfCheckTest, ScriptedAnswersAreReadByTheRules) {
  // The second case is malformed on purpose: doc_count 12.5 becomes 0, the missing page_count 0
  // and the missing status "off", while mcp_redact 1 becomes true and the negative rule count
  // passes through as -4.
  const std::string two_cases =
      R"({"cases": [{"id": "c1", "name": "甲", "doc_count": 3, "page_count": 9, "mcp_redact": false,
                     "redaction_rules_count": 0, "redaction_status": "off"},
                    {"id": "c2", "name": "乙", "doc_count": 12.5, "mcp_redact": 1, "redaction_rules_count": -4}]})";
  struct Case {
    const char* name;
    std::vector<std::string> out;
    std::string error;  // "" for a passing check
  };
  // The first row mixes in plain text, broken JSON, a notification without an id and an answer to
  // the unknown id 99; none of them may disturb the result. An error answer to the tool call fails
  // the whole check, even though handshake and tool list were fine.
  const Case cases[] = {
      {"complete, after log lines",
       {"starting up", "{not json", init_answer().dump(), R"({"jsonrpc":"2.0","method":"notifications/message"})",
        tools_answer(two_tools()).dump(), cases_answer(two_cases).dump(), answer(99, Json::object()).dump()},
       ""},
      {"tool call answered with an error",
       {init_answer().dump(), tools_answer(two_tools()).dump(),
        R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"boom"}})"},
       R"(MCP JSON-RPC 返回错误: {"code":-32603,"message":"boom"})"},
      {"no serverInfo",
       {answer(1, {{"protocolVersion", "2025-03-26"}}).dump(), tools_answer(two_tools()).dump()},
       "MCP 握手未返回完整的 serverInfo 或 tools 列表"},
      {"no tools", {init_answer().dump(), tools_answer(Json::array()).dump()},
       "MCP 握手未返回完整的 serverInfo 或 tools 列表"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_server(c.out);
    const Json r = check();
    // Counted from the database rather than from the answers, which is why it is 4 in failing rows
    // too, and while the script lists only two cases.
    EXPECT_EQ(r["total_cases_in_db"], 4);
    if (!c.error.empty()) {
      EXPECT_EQ(r["ok"], false);
      EXPECT_EQ(r["error"], c.error);
      EXPECT_EQ(r["server_name"], "");
      EXPECT_EQ(r["tools_count"], 0);
      EXPECT_EQ(r["authorized_cases"], Json::array()) << "what was read before is not returned";
      continue;
    }
    EXPECT_EQ(r["ok"], true);
    EXPECT_TRUE(r["error"].is_null());
    EXPECT_EQ(r["server_name"], "fake");
    EXPECT_EQ(r["server_version"], "9");
    EXPECT_EQ(r["tools_count"], 2);
    ASSERT_EQ(r["authorized_cases"].size(), 2u);
    EXPECT_EQ(r["authorized_cases"][1],
              Json::parse(R"({"id": "c2", "name": "乙", "doc_count": 0, "page_count": 0, "mcp_redact": true,
                              "redaction_rules_count": -4, "redaction_status": "off"})"));
  }
}

TEST_F(SelfCheckTest, CaseFieldsAndToolNamesAreTakenOnlyWhenWellTyped) {
  // Tools without a string name are dropped, leaving a and b. Cases are kept but blanked: a
  // numeric id becomes "", and neither the string "true" nor the float 1.0 switches redaction on,
  // unlike the integer 1. Even the bare string "x" yields a case, hence three.
  script_server({init_answer().dump(),
                 tools_answer(Json::array({{{"name", "a"}}, {{"title", "no name"}}, {{"name", 7}}, {{"name", "b"}}}))
                     .dump(),
                 cases_answer(R"({"cases": [{"id": 5, "mcp_redact": "true"}, {"mcp_redact": 1.0}, "x"]})").dump()});
  Json r = check();
  EXPECT_EQ(r["tool_names"], Json::array({"a", "b"}));
  ASSERT_EQ(r["authorized_cases"].size(), 3u);
  for (const auto& c : r["authorized_cases"]) {
    EXPECT_EQ(c["id"], "");
    EXPECT_EQ(c["mcp_redact"], false);
  }
  script_server({init_answer().dump(), tools_answer(two_tools()).dump(), cases_answer("not json").dump()});
  r = check();
  EXPECT_EQ(r["ok"], true) << "a list_cases text that is not JSON only leaves the cases out";
  EXPECT_EQ(r["authorized_cases"], Json::array());
}

TEST_F(SelfCheckTest, FailedServersAreReported) {
  // The exit code decides the outcome, and standard error is trimmed before it goes into the
  // message.
  script_server({"half an answer"}, "  Traceback: boom\n", 3);
  Json r = check();
  EXPECT_EQ(r["error"], "MCP 服务异常退出 (code=3): Traceback: boom");
  EXPECT_EQ(r["tool_names"], Json::array());

  // A process killed by a signal has no exit code, so None is reported; nothing was written to
  // standard error, so the message ends after the colon.
  tmp.write("root/core/mcp_server.py", "import os, sys\nsys.stdin.read()\nos.kill(os.getpid(), 9)\n");
  EXPECT_EQ(check()["error"], "MCP 服务异常退出 (code=None): ");

  app = std::make_shared<state::AppState>(root, db, tmp / "no/python3");
  r = check();
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("无法启动 MCP 进程: ")) << r;
  EXPECT_EQ(r["total_cases_in_db"], 4) << "the vault is still counted";

  // A missing database gives a total of 0 but doesn't fail the check. The script also leaves out
  // the case answer, which is likewise tolerated.
  app = std::make_shared<state::AppState>(root, tmp / "missing/t.db", python());
  script_server({init_answer().dump(), tools_answer(two_tools()).dump()});
  r = check();
  EXPECT_EQ(r["total_cases_in_db"], 0);
  EXPECT_EQ(r["ok"], true);
}

TEST_F(SelfCheckTest, HungServerIsKilledAndReapedAtTheLimit) {
  tmp.write("root/core/mcp_server.py",
            "import os, sys, time\nsys.stdin.read()\nprint(os.getpid(), flush=True)\ntime.sleep(600)\n");
  const auto started = std::chrono::steady_clock::now();
  const auto r = mcp::test_mcp_server(*app, std::chrono::seconds(2));
  // The script would sleep for 600 seconds, so returning within 30 shows that it was stopped and
  // not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "MCP 自检超时（2 秒），已终止进程");
  // Killing alone isn't enough: a child that is never waited for would stay behind as a zombie.
  EXPECT_TRUE(testsupport::zombie_children().empty());
}

// A program started with SIGCHLD ignored has its children reaped by the
// kernel: the server's end can then not be learnt, which is told as such
// rather than waited out as a time-out.
using SelfCheckDeathTest = SelfCheckTest;
// GoogleTest runs suites whose name ends in DeathTest before the others.
TEST_F(SelfCheckDeathTest, ServerReapedElsewhereIsAWaitFailure) {
  // This style starts the test program anew for the child instead of only forking, which is more
  // reliable once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  script_server({init_answer().dump(), tools_answer(two_tools()).dump()});
  // Runs in the child process, so ignoring SIGCHLD doesn't affect the remaining tests.
  auto with_sigchld_ignored = [&] {
    ::signal(SIGCHLD, SIG_IGN);
    const auto started = std::chrono::steady_clock::now();
    const auto r = mcp::test_mcp_server(*app, std::chrono::seconds(60));
    const bool quick = std::chrono::steady_clock::now() - started < std::chrono::seconds(30);
    // EXPECT_EXIT matches its pattern against the child's standard error, so the message has to be
    // printed there.
    std::fprintf(stderr, "%s\n", r.error.value_or("<none>").c_str());
    // Exit code 0 needs all three: a failed check, no tool names, and an end well before the
    // 60-second limit.
    std::_Exit(!r.ok && r.tool_names.empty() && quick ? 0 : 1);
  };
  EXPECT_EXIT(with_sigchld_ignored(), ::testing::ExitedWithCode(0), "等待 MCP 自检进程失败: No child processes");
}

TEST_F(SelfCheckTest, RealServerThroughTheCommand) {
  casetest::Commands commands(root, db, python());
  auto answer = commands.call("test_mcp_server");
  ASSERT_TRUE(answer) << answer.error();
  // The ordered type keeps the keys as they were written, so the comparison below fixes their
  // order as well as their names.
  const util::OrderedJson& r = *answer;
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "protocol_version", "server_name", "server_version", "tools_count",
                                            "tool_names", "authorized_cases", "total_cases_in_db", "elapsed_ms",
                                            "error"}));
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["protocol_version"], "2025-03-26");
  EXPECT_EQ(r["server_name"], "tessorin");
  EXPECT_EQ(r["tools_count"], 5);
  EXPECT_EQ(r["total_cases_in_db"], 4);
  // Three of the four cases in the database are listed, so the total and the authorized cases are
  // separate figures.
  ASSERT_EQ(r["authorized_cases"].size(), 3u);
  // The name arrives already masked, and comparing the dumped text also pins the field order.
  EXPECT_EQ(r["authorized_cases"][2].dump(),
            R"({"id":"c_redact","name":"[人物_A2B3]与王五合同纠纷","doc_count":1,"page_count":1,"mcp_redact":true,)"
            R"("redaction_rules_count":1,"redaction_status":"on"})");
}

}  // namespace
