// The engine's MCP server against hostile clients: tool arguments of every
// wrong type, range and size over standard input and output and over HTTP;
// connections that drip their request a byte at a time; name variants in a
// redacted case.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include "server_fixture.h"

namespace {

using namespace mcptest;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

class HostileTest : public ServerTest {};

std::string tool_call(int id, const std::string& name, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":)" + name +
         R"(,"arguments":)" + arguments + "}}";
}

// "ok", "error:<JSON-RPC code>" or "tool:<the tool error's text>" of an answer.
std::string outcome(const Json& answer) {
  if (answer.contains("error")) return "error:" + std::to_string(answer["error"]["code"].get<int>());
  const Json& r = answer["result"];
  if (r.value("isError", false)) return "tool:" + r["content"][0]["text"].get<std::string>();
  return "ok";
}

struct Fuzz {
  const char* name;
  std::string tool;       // as JSON text
  std::string arguments;  // as JSON text
  std::string want;
};

std::vector<Fuzz> fuzz_cases() {
  const std::string page_range = "必须是 1 到 9223372036854775807 之间的整数";
  const std::string doc = R"("case_id":"c_open","doc_id":"d_loan")";
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "[";
  deep += std::string(5000, ']');
  std::string long_query;
  for (int i = 0; i < 100000; ++i) long_query += "借";
  return {
      {"start_page 2^63", R"("read_document")", "{" + doc + R"(,"start_page":9223372036854775808})",
       "tool:参数错误: start_page " + page_range},
      {"end_page 2^64", R"("read_document")", "{" + doc + R"(,"end_page":18446744073709551616})",
       "tool:参数错误: end_page " + page_range},
      {"start_page below -2^63", R"("read_document")", "{" + doc + R"(,"start_page":-9223372036854775809})",
       "tool:参数错误: start_page " + page_range},
      {"start_page 0", R"("read_document")", "{" + doc + R"(,"start_page":0})", "tool:参数错误: start_page " + page_range},
      {"start_page 2^63-1", R"("read_document")", "{" + doc + R"(,"start_page":9223372036854775807})", "ok"},
      {"start_page 1.5", R"("read_document")", "{" + doc + R"(,"start_page":1.5})", "tool:参数错误: start_page 必须是整数"},
      {"start_page 1e400", R"("read_document")", "{" + doc + R"(,"start_page":1e400})", "tool:参数错误: start_page 必须是整数"},
      {"start_page text", R"("read_document")", "{" + doc + R"(,"start_page":"1"})", "tool:参数错误: start_page 必须是整数"},
      {"start_page true", R"("read_document")", "{" + doc + R"(,"start_page":true})", "tool:参数错误: start_page 必须是整数"},
      {"limit 51", R"("search_evidence")", R"({"case_id":"c_open","query":"借款","limit":51})",
       "tool:参数错误: limit 必须是 1 到 50 之间的整数"},
      {"limit 0", R"("search_evidence")", R"({"case_id":"c_open","query":"借款","limit":0})",
       "tool:参数错误: limit 必须是 1 到 50 之间的整数"},
      {"limit -2^70", R"("search_evidence")", R"({"case_id":"c_open","query":"借款","limit":-1180591620717411303424})",
       "tool:参数错误: limit 必须是 1 到 50 之间的整数"},
      {"limit 50", R"("search_evidence")", R"({"case_id":"c_open","query":"借款","limit":50})", "ok"},
      {"query a number", R"("search_evidence")", R"({"case_id":"c_open","query":123})", "tool:参数错误: query 必须是字符串"},
      {"query of 300 KB", R"("search_evidence")", R"({"case_id":"c_open","query":")" + long_query + "\"}", "ok"},
      {"page_id a list", R"("read_page")", R"({"case_id":"c_open","page_id":[]})", "tool:参数错误: page_id 必须是字符串"},
      {"case_id an object", R"("read_page")", R"({"case_id":{"a":1},"page_id":"p_loan1"})",
       "tool:参数错误: case_id 必须是字符串"},
      {"page_id a NUL", R"("read_page")", R"({"case_id":"c_open","page_id":"\u0000"})",
       std::string("tool:页面不存在或不属于该案件: ") + '\0'},
      {"case_id empty", R"("list_documents")", R"({"case_id":""})", "tool:案件未开放 MCP 访问或不存在: "},
      {"page_id a lone surrogate", R"("read_page")", R"({"case_id":"c_open","page_id":"\ud800"})", "error:-32600"},
      {"arguments a list", R"("read_page")", "[]", "error:-32602"},
      {"arguments a text", R"("read_page")", R"("x")", "error:-32602"},
      {"tool name a number", "5", "{}", "error:-32602"},
      {"arguments nested 5000 deep", R"("list_cases")", R"({"x":)" + deep + "}", "error:-32700"},
  };
}

// read_document with start_page 2^63 ended the stdio server with an
// OverflowError (cutting off the client), and over HTTP dropped the
// connection with no answer and no audit line.
TEST_F(HostileTest, ToolArgumentsOfAnyTypeRangeOrSizeAreAnsweredAndTheServerGoesOn) {
  const auto cases = fuzz_cases();
  std::vector<std::string> lines{initialize_message().dump()};
  for (std::size_t i = 0; i < cases.size(); ++i) lines.push_back(tool_call(100 + int(i), cases[i].tool, cases[i].arguments));
  lines.push_back(rpc(999, "ping").dump());
  int code = -1;
  const auto answers = stdio_lines(lines, &code);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(answers.size(), lines.size()) << "every message answered, the last one too";
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(outcome(answers[i + 1]), cases[i].want) << cases[i].name;
  EXPECT_EQ(answers.back()["id"], 999);

  HttpServer http(root, db, audit_log());
  ASSERT_TRUE(http.started());
  const std::string auth = std::string("Authorization: Bearer ") + kToken;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const HttpReply r = raw_http(http.port(), post_request(http.port(), "/mcp", lines[i + 1], {auth}));
    ASSERT_TRUE(r.status == 200 || r.status == 400) << cases[i].name << ": " << r.head;
    EXPECT_EQ(outcome(Json::parse(r.body)), cases[i].want) << cases[i].name;
  }
  std::istringstream audit(testsupport::read_file(audit_log()));
  std::size_t lines_audited = 0;
  for (std::string line; std::getline(audit, line);) ++lines_audited;
  EXPECT_GE(lines_audited, cases.size() + 1) << "each call audited (and the start's health probe)";
}

// True once the peer ends or resets `fd` before `deadline`.
bool closed_by(int fd, Clock::time_point deadline) {
  char buf[4096];
  for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(1, left))) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0)
      return true;
  }
  return false;
}

// What arrives on `fd` until the text matches `pattern` or `deadline` passes.
std::string read_until(int fd, const std::regex& pattern, Clock::time_point deadline) {
  std::string got;
  char buf[4096];
  for (auto now = Clock::now(); now < deadline && !std::regex_search(got, pattern); now = Clock::now()) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(1, left))) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

proc_util::Fd open_with(std::uint16_t port, const std::string& text) {
  proc_util::Fd fd = mcp::connect_loopback(port, seconds(5));
  EXPECT_TRUE(fd && mcp::send_all(fd.get(), text));
  return fd;
}

// 32 connections sending a request a byte at a time, without a token, kept
// a valid request unanswered for 48 s and more: the 30 s limit was per read,
// and each took a slot before any check.
TEST_F(HostileTest, DrippingConnectionsNeitherBlockAnAuthorisedCallNorOutstayTheirLimits) {
  HttpServer http(root, db, audit_log());
  ASSERT_TRUE(http.started());
  const auto port = http.port();
  const std::string auth = std::string("Authorization: Bearer ") + kToken;
  const std::string call = post_request(port, "/mcp", rpc(1, "tools/call", {{"name", "list_cases"}}).dump(), {auth});
  ASSERT_EQ(raw_http(port, call).status, 200);  // the server has read the vault once

  // An SSE stream opened first, and a request whose body trickles.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  proc_util::Fd sse = open_with(port, "GET /sse HTTP/1.1\r\n" + host + auth + "\r\n\r\n");
  const std::regex session_id("sessionId=([0-9a-f]+)");
  const std::string opened = read_until(sse.get(), session_id, Clock::now() + seconds(10));
  std::smatch session;
  ASSERT_TRUE(std::regex_search(opened, session, session_id)) << opened;
  const auto start = Clock::now();
  proc_util::Fd body = open_with(port, "POST /mcp HTTP/1.1\r\n" + host + auth + "\r\nContent-Length: 100\r\n\r\n{");

  std::vector<proc_util::Fd> drips;
  for (int i = 0; i < 64; ++i) drips.push_back(open_with(port, "POST /mcp HTTP/1.1\r\n" + host));
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    while (!stop) {  // a byte a second on each, as long as the peer takes it
      for (auto& fd : drips) (void)::send(fd.get(), "X", 1, MSG_NOSIGNAL);
      (void)::send(body.get(), " ", 1, MSG_NOSIGNAL);
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  const auto asked = Clock::now();
  const HttpReply answer = raw_http(port, call);
  const auto took = Clock::now() - asked;
  EXPECT_EQ(answer.status, 200);
  EXPECT_LT(took, seconds(1)) << "answered in " << std::chrono::duration<double>(took).count() << " s";

  int closed_early = 0;
  for (auto& fd : drips) closed_early += closed_by(fd.get(), Clock::now() + std::chrono::milliseconds(50));
  EXPECT_GE(closed_early, 32) << "past 32 waiting heads the oldest are closed";
  EXPECT_FALSE(closed_by(drips.back().get(), Clock::now() + std::chrono::milliseconds(50))) << "the newest waits";
  for (auto& fd : drips)
    EXPECT_TRUE(closed_by(fd.get(), start + seconds(16))) << "a head is due within 10 s, however slowly it comes";

  // The SSE stream outlives the head limit and still carries answers.
  const std::string sid = session[1];
  const HttpReply posted = raw_http(port, post_request(port, "/messages?sessionId=" + sid, rpc(7, "ping").dump(), {auth}));
  EXPECT_EQ(posted.status, 202) << posted.head;
  const std::regex pinged("\"id\": ?7");
  const std::string event = read_until(sse.get(), pinged, Clock::now() + seconds(10));
  EXPECT_TRUE(std::regex_search(event, pinged)) << event;

  EXPECT_FALSE(closed_by(body.get(), start + seconds(20))) << "the body has 30 s";
  EXPECT_TRUE(closed_by(body.get(), start + seconds(40))) << "and no more";
  stop = true;
  dripper.join();
}

// The listening queue held 64 connections: a burst the server had not yet
// taken filled it, and the next client's connection waited for the
// kernel's resend, a second and more.
TEST_F(HostileTest, ABurstOfConnectionsWhileTheServerIsBusyLeavesRoomForTheNextClient) {
  HttpServer http(root, db, audit_log());
  ASSERT_TRUE(http.started());
  const auto port = http.port();
  ASSERT_EQ(::kill(http.pid(), SIGSTOP), 0);  // busy: it takes no connection
  std::vector<proc_util::Fd> burst;
  for (int i = 0; i < 200; ++i) {
    burst.push_back(mcp::connect_loopback(port, std::chrono::milliseconds(500)));
    if (!burst.back()) break;
  }
  ::kill(http.pid(), SIGCONT);
  EXPECT_TRUE(burst.back()) << "connection " << burst.size() << " of the burst was not queued";
  burst.clear();
  const std::string auth = std::string("Authorization: Bearer ") + kToken;
  const auto answer =
      raw_http(port, post_request(port, "/mcp", rpc(1, "tools/call", {{"name", "list_cases"}}).dump(), {auth}));
  EXPECT_EQ(answer.status, 200);
}

// With rules for "John Smith" (alias "Smith") and "张三丰", read_page of the
// redacted case served "Jo\u200bhn Smith", "SMITH", "Smith_2024" and
// "张\u200b三丰" as they stood.
TEST_F(HostileTest, NameVariantsInARedactedCaseAreServedAsTokens) {
  exec("INSERT INTO case_redaction_entries (id, case_id, category, original_text, aliases_json, token, enabled) VALUES "
       "('red_3', 'c_redact', 'person', 'John Smith', '[\"Smith\"]', '[PERSON_E6F7]', 1), "
       "('red_4', 'c_redact', 'person', '张三丰', '[]', '[人物_G8H9]', 1)");
  exec("INSERT INTO pages (id, case_id, doc_id, seq_page_num) VALUES ('p_redact2', 'c_redact', 'd_redact', 2)");
  exec("INSERT INTO blocks (id, case_id, doc_id, page_id, block_index, content_text) VALUES ('b7', 'c_redact', "
       "'d_redact', 'p_redact2', 0, 'Jo\u200bhn Smith、Smi\u00adth、SMITH、Smith_2024、ＳＭＩＴＨ、张\u200b三丰、张\u2060三丰')");
  const Json page = call_json("read_page", {{"case_id", "c_redact"}, {"page_id", "p_redact2"}});
  EXPECT_EQ(page["text"], "[PERSON_E6F7]、[PERSON_E6F7]、[PERSON_E6F7]、[PERSON_E6F7]_2024、[PERSON_E6F7]、[人物_G8H9]、[人物_G8H9]");
  const Json found = call_json("search_evidence", {{"case_id", "c_redact"}, {"query", "SMITH"}});
  EXPECT_EQ(found["count"], 0) << "a query naming a redacted text finds nothing";
}

}  // namespace
