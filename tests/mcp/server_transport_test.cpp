// The engine's MCP server on its transports: the official SDK client over
// standard input and output, streamable HTTP and SSE; the JSON-RPC rules of
// the stdio channel; the HTTP checks with their audit lines; the command
// lines it refuses.
#include <fstream>
#include <sstream>
#include <thread>

#include "mcp/in_app_server.h"
#include "server_fixture.h"

namespace {

using namespace mcptest;

class TransportTest : public ServerTest {};

const std::vector<std::string> kTools = {"list_cases", "search_evidence", "list_documents", "read_document",
                                         "read_page"};

TEST_F(TransportTest, SdkClientOnEveryTransport) {
  HttpServer http(root, db, audit_log());
  ASSERT_TRUE(http.started());
  const std::string base = "http://127.0.0.1:" + std::to_string(http.port());
  const Json calls = Json::array({{{"name", "list_cases"}},
                                  {{"name", "search_evidence"}, {"arguments", {{"case_id", "c_open"}, {"query", "借款"}}}}});
  struct Case {
    const char* name;
    Json spec;
  };
  const Case cases[] = {
      {"stdio", {{"transport", "stdio"}, {"command", python()},
                 {"args", {(root / "core/mcp_server.py").string(), "--db", db.string()}}, {"cwd", root.string()}}},
      {"streamable http", {{"transport", "http"}, {"url", base + "/mcp"}, {"token", kToken}}},
      {"sse", {{"transport", "sse"}, {"url", base + "/sse"}, {"token", kToken}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json spec = c.spec;
    spec["calls"] = calls;
    const Json out = sdk_client(spec);
    ASSERT_TRUE(out.is_object());
    EXPECT_EQ(out["server"]["name"], "tessorin");
    EXPECT_EQ(out["tools"], kTools);
    ASSERT_EQ(out["results"].size(), 2u);
    const Json cases_listed = Json::parse(out["results"][0]["text"].get<std::string>());
    EXPECT_EQ(cases_listed["cases"].size(), 3u);
    const Json hits = Json::parse(out["results"][1]["text"].get<std::string>());
    ASSERT_EQ(hits["count"], 1);
    EXPECT_EQ(hits["hits"][0]["doc_id"], "d_loan");
    EXPECT_EQ(hits["hits"][0]["page_number"], 1);
  }
  // The HTTP sessions left audit lines naming the tools; stdio leaves none.
  const std::string audit = testsupport::read_file(audit_log());
  EXPECT_NE(audit.find("\"tool_name\":\"search_evidence\",\"case_id\":\"c_open\""), std::string::npos);
  EXPECT_EQ(audit.find(kToken), std::string::npos);
  EXPECT_EQ(audit.find("借款"), std::string::npos) << "no query text";
  EXPECT_EQ(mode_of(audit_log()), 0600u);
}

TEST_F(TransportTest, StdioAnswersRequestsOnlyAndEndsWithItsInput) {
  Json future = initialize_message();
  future["params"]["protocolVersion"] = "2099-01-01";
  Json old = initialize_message();
  old["params"]["protocolVersion"] = "2024-11-05";
  int code = -1;
  const auto answers = stdio_session({old, future, {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
                                      rpc(3, "ping"), rpc(4, "resources/list"),
                                      rpc(5, "tools/call", {{"name", "drop_table"}}), Json::array({1, 2})},
                                     &code);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(answers.size(), 6u) << "the notification has no answer";
  EXPECT_EQ(answers[0]["result"]["protocolVersion"], "2024-11-05") << "a supported version is echoed";
  EXPECT_EQ(answers[1]["result"]["protocolVersion"], "2025-11-25") << "an unknown one gets the latest";
  EXPECT_EQ(answers[2]["result"], Json::object());
  EXPECT_EQ(answers[3]["error"]["code"], -32601);
  EXPECT_EQ(answers[4]["error"]["code"], -32602);
  EXPECT_EQ(answers[5]["error"]["code"], -32600);
}

TEST_F(TransportTest, StdioRefusesAnOversizedLineAndGoesOn) {
  proc_util::Command cmd = proc_util::python_command(python());
  cmd.arg((root / "core/mcp_server.py").string()).arg("--db").arg(db.string());
  cmd.in = cmd.out = cmd.err = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(cmd);
  ASSERT_TRUE(child);
  const std::string big = "{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"ping\",\"params\":{\"pad\":\"" +
                          std::string(5u << 20, 'a') + "\"}}\n";
  auto out = proc_util::run_bounded(*child, big + rpc(10, "ping").dump() + "\n", std::chrono::seconds(60), 1u << 20);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code, 0);
  EXPECT_EQ(out->out,
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"Message too large\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":10,\"result\":{}}\n");
}

TEST_F(TransportTest, HttpChecksRefuseAndAuditEachRequest) {
  HttpServer http(root, db, audit_log());
  ASSERT_TRUE(http.started());
  const std::uint16_t p = http.port();
  const std::string ping = rpc(1, "ping").dump();
  const std::string bearer = std::string("Authorization: Bearer ") + kToken;
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* audit_note;  // nullptr: a served request
  };
  const std::string host_line = "Host: 127.0.0.1:" + std::to_string(p);
  const Case cases[] = {
      {"no token", post_request(p, "/mcp", ping, {}), 401, "bad or missing token"},
      {"wrong token", post_request(p, "/mcp", ping, {"Authorization: Bearer ts_mcp_wrongwrongwrongwrong"}), 401,
       "bad or missing token"},
      {"token in the query", post_request(p, std::string("/mcp?token=") + kToken, ping, {}), 200, nullptr},
      {"bearer token", post_request(p, "/mcp", ping, {bearer}), 200, nullptr},
      {"foreign origin", post_request(p, "/mcp", ping, {bearer, "Origin: http://evil.example"}), 403,
       "origin not allowed"},
      {"own origin", post_request(p, "/mcp", ping, {bearer, "Origin: http://localhost:" + std::to_string(p)}), 200,
       nullptr},
      {"foreign host",
       "POST /mcp HTTP/1.1\r\nHost: evil.example:" + std::to_string(p) + "\r\n" + bearer +
           "\r\nContent-Length: " + std::to_string(ping.size()) + "\r\n\r\n" + ping,
       403, "host not allowed"},
      // Headers only: the body is never read, so the answer comes at once.
      {"2 MiB body", "POST /mcp HTTP/1.1\r\n" + host_line + "\r\n" + bearer + "\r\nContent-Length: 2097152\r\n\r\n",
       413, "body too large"},
      {"no length", "POST /mcp HTTP/1.1\r\n" + host_line + "\r\n" + bearer + "\r\nConnection: close\r\n\r\n", 411,
       "content-length required"},
      {"GET /mcp", "GET /mcp HTTP/1.1\r\n" + host_line + "\r\n" + bearer + "\r\nConnection: close\r\n\r\n", 405,
       "method not allowed"},
      {"notification", post_request(p, "/mcp", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {bearer}),
       202, nullptr},
      {"not JSON", post_request(p, "/mcp", "{", {bearer}), 400, "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply reply = raw_http(p, c.request);
    EXPECT_EQ(reply.status, c.status) << reply.head;
    if (c.status == 200) {
      EXPECT_EQ(Json::parse(reply.body), Json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
    }
  }
  // One audit line per request, in order, refusals with their reason.
  std::ifstream in(audit_log());
  std::vector<Json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  // First the start-up probes' pings (a probe that gave up waiting is still
  // served once the server is up), then one line per request.
  ASSERT_GT(lines.size(), std::size(cases));
  const auto probes = lines.size() - std::size(cases);
  for (std::size_t i = 0; i < probes; ++i) EXPECT_EQ(lines[i]["method"], "ping") << lines[i].dump();
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(probes));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(lines[i]["status_code"], cases[i].status);
    EXPECT_EQ(lines[i]["client_ip"], "127.0.0.1");
    if (cases[i].audit_note) {
      EXPECT_EQ(lines[i]["note"], cases[i].audit_note);
    }
    EXPECT_EQ(lines[i]["ok"], cases[i].audit_note == nullptr);
  }
  const std::string text = testsupport::read_file(audit_log());
  EXPECT_EQ(text.find(kToken), std::string::npos);
  EXPECT_EQ(text.find("token="), std::string::npos);
  EXPECT_EQ(http.stderr_text().find(kToken), std::string::npos);
}

TEST_F(TransportTest, AuditLogRotatesPastEightMebibytesWithWholeLines) {
  HttpServer http(root, db, audit_log());
  ASSERT_TRUE(http.started());
  // An old log just under the limit: the requests below push it over.
  const std::string old_line = R"({"ts":"t","client_ip":"127.0.0.1","method":"ping","ok":true,"status_code":200,"elapsed_ms":1})";
  std::string old;
  while (old.size() + old_line.size() + 1 < (8u << 20) - 200) old += old_line + "\n";
  tmp.write("root/out/vault/mcp_audit.jsonl", old);

  const std::string ping = post_request(http.port(), "/mcp", rpc(1, "ping").dump(),
                                        {std::string("Authorization: Bearer ") + kToken});
  constexpr int kRequests = 24;
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i)
    clients.emplace_back([&] { EXPECT_EQ(raw_http(http.port(), ping).status, 200); });
  for (auto& t : clients) t.join();

  const fs::path rotated = audit_log().string() + ".1";
  ASSERT_TRUE(fs::exists(rotated));
  const std::string before = testsupport::read_file(rotated), now = testsupport::read_file(audit_log());
  EXPECT_TRUE(before.starts_with(old)) << "the old lines moved whole";
  EXPECT_LE(before.size(), 8u << 20);
  EXPECT_FALSE(now.empty());
  EXPECT_EQ(mode_of(audit_log()), 0600u);
  int served = 0;
  for (const std::string* text : {&before, &now}) {
    std::istringstream lines(text->substr(text == &before ? old.size() : 0));
    for (std::string line; std::getline(lines, line);) {
      auto v = util::parse_json_strict(line);
      ASSERT_TRUE(v && v->is_object()) << "a torn line: " << line;
      served += (*v)["status_code"] == 200 ? 1 : 0;
    }
    EXPECT_TRUE(text->ends_with("\n"));
  }
  EXPECT_GE(served, kRequests) << "a start-up probe that gave up may be served late";
}

TEST_F(TransportTest, PeerRuleAdmitsPrivateRangesOnlyWithTheLanSwitch) {
  const std::string script =
      "import sys\n"
      "sys.path.insert(0, sys.argv[1])\n"
      "from core.mcp_service.mcp_http import peer_allowed\n"
      "for arg in sys.argv[2:]:\n"
      "    ip, lan = arg.split(',')\n"
      "    print(int(peer_allowed(ip, lan == '1')), end='')\n";
  struct Case {
    const char* peer;
    bool lan;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1", false, true},  {"127.8.9.1", false, true},      {"::1", false, true},
      {"::ffff:127.0.0.1", false, true}, {"192.168.1.20", false, false}, {"192.168.1.20", true, true},
      {"10.1.2.3", true, true},    {"172.16.0.9", true, true},      {"172.32.0.9", true, false},
      {"169.254.3.4", true, true}, {"fd12::1", true, true},         {"fe80::1%eth0", true, true},
      {"8.8.8.8", true, false},    {"100.64.0.1", true, false},     {"::ffff:8.8.8.8", true, false},
      {"not-an-ip", true, false},
  };
  proc_util::Command cmd(python());
  cmd.arg("-c").arg(script).arg(root.string());
  std::string expected;
  for (const auto& c : cases) {
    cmd.arg(std::string(c.peer) + "," + (c.lan ? "1" : "0"));
    expected += c.allowed ? "1" : "0";
  }
  cmd.in = proc_util::Stdio::Null;
  cmd.out = cmd.err = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(cmd);
  auto out = proc_util::run_bounded(*child, "", std::chrono::seconds(60), 1u << 20);
  ASSERT_TRUE(out && out->status.success()) << (out ? out->err : "");
  EXPECT_EQ(out->out, expected);
}

TEST_F(TransportTest, RefusedCommandLinesExitTwoWithOneLine) {
  const std::string script = (root / "core/mcp_server.py").string();
  const fs::path config = tmp.write("cfg.json", "{\"port\": 9000, \"token\": \"short\"}");
  const fs::path broken = tmp.write("broken.json", "{\"port\": \"9000\"}");
  const std::uint16_t busy = free_port();
  const proc_util::Fd holder = listen_on(busy);
  ASSERT_TRUE(holder);
  const std::string creds = mcp::in_app_credentials(false, kToken);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
  };
  const std::vector<std::string> http = {"--db", db.string(), "--transport", "http"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> v = http;
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  const Case cases[] = {
      {"no database", {"--transport", "stdio"}, ""},
      {"unknown flag", {"--db", db.string(), "--bogus"}, ""},
      {"unknown transport", {"--db", db.string(), "--transport", "ws"}, ""},
      {"no token source", with({"--port", std::to_string(free_port())}), ""},
      {"short token", with({"--port", std::to_string(free_port()), "--token-stdin"}),
       mcp::in_app_credentials(false, " 12345678901 ")},
      {"credentials not JSON", with({"--port", std::to_string(free_port()), "--token-stdin"}), "token"},
      {"all interfaces without the LAN switch", with({"--host", "0.0.0.0", "--port", std::to_string(free_port()),
                                                      "--token-stdin"}), creds},
      {"privileged port", with({"--port", "80", "--token-stdin"}), creds},
      {"busy port", with({"--port", std::to_string(busy), "--token-stdin"}), creds},
      {"short token in the configuration", with({"--config-file", config.string()}), ""},
      {"configuration of the wrong type", with({"--config-file", broken.string()}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proc_util::Command cmd = proc_util::python_command(python());
    cmd.arg(script);
    for (const auto& x : c.args) cmd.arg(x);
    cmd.in = cmd.out = cmd.err = proc_util::Stdio::Pipe;
    auto child = proc_util::spawn(cmd);
    ASSERT_TRUE(child);
    auto out = proc_util::run_bounded(*child, c.input, std::chrono::seconds(60), 1u << 20);
    ASSERT_TRUE(out) << "still running";
    EXPECT_EQ(out->status.code, 2);
    EXPECT_EQ(std::count(out->err.begin(), out->err.end(), '\n'), 1) << out->err;
    EXPECT_TRUE(out->err.starts_with("mcp_server: ")) << out->err;
    EXPECT_EQ(out->err.find(kToken), std::string::npos);
    EXPECT_TRUE(out->out.empty());
  }
}

}  // namespace
