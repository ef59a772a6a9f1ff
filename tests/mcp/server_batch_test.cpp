// JSON-RPC batches on every transport of the engine's MCP server, answered
// only under the protocol version that has them (2025-03-26); protocol
// versions this server does not have; and the SSE stream of a client that
// carries its token in the URL.
#include <sys/socket.h>

#include <fstream>

#include "server_fixture.h"

namespace {

using namespace mcptest;

const std::string kBearer = std::string("Authorization: Bearer ") + kToken;

Json notification(const std::string& method) { return {{"jsonrpc", "2.0"}, {"method", method}}; }

Json initialize_at(const std::string& version) {
  Json m = initialize_message();
  m["params"]["protocolVersion"] = version;
  return m;
}

// A ping, a notification, an initialize (refused inside a batch), a member
// that is no request, and a tool list.
Json mixed_batch() {
  Json init = initialize_at("2025-03-26");
  init["id"] = 3;
  return Json::array({rpc(2, "ping"), notification("notifications/initialized"), init, 1, rpc(4, "tools/list")});
}

// The one error a text that is no request gets.
const Json kInvalid = Json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})");

// The mixed batch's answer: none for the notification, in the batch's order.
void expect_mixed_answers(const Json& got) {
  ASSERT_TRUE(got.is_array()) << got.dump();
  ASSERT_EQ(got.size(), 4u) << got.dump();
  EXPECT_EQ(got[0], Json::parse(R"({"jsonrpc":"2.0","id":2,"result":{}})"));
  EXPECT_EQ(got[1]["id"], 3);
  EXPECT_EQ(got[1]["error"]["code"], -32600);
  EXPECT_EQ(got[2], kInvalid);
  EXPECT_EQ(got[3]["id"], 4);
  EXPECT_EQ(got[3]["result"]["tools"].size(), 5u);
}

std::vector<Json> audit_lines(const fs::path& log) {
  std::vector<Json> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

class BatchTest : public ServerTest {};

// stdio: the version this process's initialize answered decides; before any
// initialize there is none, and the answer to an unknown version (the latest,
// 2025-11-25) has none.
TEST_F(BatchTest, StdioAnswersABatchOnlyAfterAgreeingOn20250326) {
  struct Case {
    const char* asked;  // nullptr: no initialize
    bool batches;
  };
  const Case cases[] = {{nullptr, false},      {"2024-11-05", false}, {"2025-03-26", true},
                        {"2025-06-18", false}, {"2025-11-25", false}, {"2099-01-01", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked ? c.asked : "no initialize");
    std::vector<Json> messages;
    if (c.asked) messages.push_back(initialize_at(c.asked));
    for (const Json& m : {mixed_batch(), Json::array(), Json::array({notification("a"), notification("b")}),
                          rpc(9, "ping")})
      messages.push_back(m);
    auto answers = stdio_session(messages);
    if (c.asked) {
      ASSERT_FALSE(answers.empty());
      answers.erase(answers.begin());
    }
    ASSERT_EQ(answers.size(), c.batches ? 3u : 4u);
    if (c.batches) {
      expect_mixed_answers(answers[0]);
      EXPECT_EQ(answers[1], kInvalid) << "an empty array is one error";
    } else {
      for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(answers[i], kInvalid) << i;
    }
    EXPECT_EQ(answers.back(), Json::parse(R"({"jsonrpc":"2.0","id":9,"result":{}})"));
  }
}

// POST /mcp: the MCP-Protocol-Version header decides, 2025-03-26 without it.
TEST_F(BatchTest, StreamableHttpTakesTheVersionFromItsHeader) {
  HttpServer http(root, db, audit_log());
  ASSERT_TRUE(http.started());
  const std::uint16_t p = http.port();
  struct Case {
    const char* header;  // nullptr: none
    bool batches;
  };
  const Case cases[] = {{nullptr, true}, {"2025-03-26", true}, {"2024-11-05", false}, {"2025-06-18", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "no header");
    std::vector<std::string> headers = {kBearer};
    if (c.header) headers.push_back(std::string("MCP-Protocol-Version: ") + c.header);
    const auto before = audit_lines(audit_log()).size();
    const HttpReply mixed = raw_http(p, post_request(p, "/mcp", mixed_batch().dump(), headers));
    const auto lines = audit_lines(audit_log());
    const HttpReply empty = raw_http(p, post_request(p, "/mcp", "[]", headers));
    const HttpReply quiet = raw_http(
        p, post_request(p, "/mcp", Json::array({notification("a"), Json::parse(R"({"jsonrpc":"2.0","id":7,"result":{}})")}).dump(), headers));
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(Json::parse(empty.body), kInvalid);
    if (!c.batches) {
      for (const HttpReply* r : {&mixed, &quiet}) {
        EXPECT_EQ(r->status, 400);
        EXPECT_EQ(Json::parse(r->body), kInvalid);
      }
      EXPECT_EQ(lines.size(), before + 1);
      continue;
    }
    EXPECT_EQ(mixed.status, 200);
    expect_mixed_answers(Json::parse(mixed.body));
    EXPECT_EQ(quiet.status, 202);
    EXPECT_EQ(quiet.body, "") << "notifications and responses alone get no body";
    // One audit line per member of the batch, in order.
    ASSERT_EQ(lines.size(), before + 5);
    std::vector<std::string> methods;
    for (std::size_t i = before; i < lines.size(); ++i) {
      methods.push_back(lines[i]["method"]);
      EXPECT_EQ(lines[i]["status_code"], 200);
    }
    EXPECT_EQ(methods, (std::vector<std::string>{"ping", "notifications/initialized", "initialize", "invalid",
                                                  "tools/list"}));
    EXPECT_EQ(lines[before + 2]["ok"], false);
    EXPECT_EQ(lines[before + 2]["note"], "initialize in a batch");
  }
}

// A raw SSE client: the stream of GET /sse and the events read from it.
class SseStream {
 public:
  SseStream(std::uint16_t port, const std::string& target, const std::vector<std::string>& headers) {
    fd_ = mcp::connect_loopback(port, std::chrono::seconds(5));
    if (!fd_) return;
    mcp::set_io_timeouts(fd_.get(), std::chrono::seconds(20), std::chrono::seconds(5));
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& h : headers) request += h + "\r\n";
    mcp::send_all(fd_.get(), request + "\r\n");
  }
  // The data of the next event named `name`; "" when the stream ends first.
  std::string next(const std::string& name) {
    for (;;) {
      const auto end = buffer_.find("\n\n");
      if (end != std::string::npos) {
        const std::string event = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        const std::string head = "event: " + name + "\ndata: ";
        const auto at = event.find(head);
        if (at != std::string::npos) return event.substr(at + head.size());
        continue;
      }
      char chunk[4096];
      const ssize_t n = fd_ ? ::recv(fd_.get(), chunk, sizeof chunk, 0) : -1;
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  proc_util::Fd fd_;
  std::string buffer_;
};

// SSE: the version the session's own initialize agreed decides.
TEST_F(BatchTest, SseSessionAnswersABatchUnderItsAgreedVersion) {
  HttpServer http(root, db, audit_log());
  ASSERT_TRUE(http.started());
  const std::uint16_t p = http.port();
  for (const char* version : {"2025-03-26", "2024-11-05"}) {
    SCOPED_TRACE(version);
    SseStream stream(p, "/sse", {kBearer});
    const std::string endpoint = stream.next("endpoint");
    ASSERT_TRUE(endpoint.starts_with("/messages?sessionId=")) << endpoint;
    EXPECT_EQ(raw_http(p, post_request(p, endpoint, initialize_at(version).dump(), {kBearer})).status, 202);
    EXPECT_EQ(Json::parse(stream.next("message"))["result"]["protocolVersion"], version);
    const HttpReply posted = raw_http(p, post_request(p, endpoint, mixed_batch().dump(), {kBearer}));
    if (std::string(version) == "2025-03-26") {
      EXPECT_EQ(posted.status, 202);
      expect_mixed_answers(Json::parse(stream.next("message")));
    } else {
      EXPECT_EQ(posted.status, 400);
      EXPECT_EQ(Json::parse(stream.next("message")), kInvalid);
    }
  }
}

// A token given in the URL of GET /sse comes back in the URL of the
// endpoint event, and only then; the audit log never holds it.
TEST_F(BatchTest, SseTokenInTheQueryIsCarriedToTheEndpoint) {
  HttpServer http(root, db, audit_log());
  ASSERT_TRUE(http.started());
  const std::uint16_t p = http.port();
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::string> headers;
    bool token_in_endpoint;
  };
  const Case cases[] = {
      {"query only", std::string("/sse?token=") + kToken, {}, true},
      {"header only", "/sse", {kBearer}, false},
      {"header, with a wrong query token", "/sse?token=ts_mcp_wrongwrongwrongwrong", {kBearer}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SseStream stream(p, c.target, c.headers);
    const std::string endpoint = stream.next("endpoint");
    ASSERT_TRUE(endpoint.starts_with("/messages?sessionId=")) << endpoint;
    EXPECT_EQ(endpoint.ends_with(std::string("&token=") + kToken), c.token_in_endpoint) << endpoint;
    EXPECT_EQ(endpoint.find("wrong"), std::string::npos);
    // The endpoint as given is all a client needs to post.
    EXPECT_EQ(raw_http(p, post_request(p, endpoint, rpc(1, "ping").dump(), c.headers)).status, 202);
    EXPECT_EQ(Json::parse(stream.next("message")), Json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  }

  // The official SDK client, with the token in the URL only.
  const Json out = sdk_client({{"transport", "sse"},
                               {"url", "http://127.0.0.1:" + std::to_string(p) + "/sse?token=" + kToken},
                               {"calls", Json::array({{{"name", "list_cases"}}})}});
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(out["server"]["name"], "tessorin");
  ASSERT_EQ(out["results"].size(), 1u);
  EXPECT_EQ(out["results"][0]["isError"], false);
  EXPECT_EQ(Json::parse(out["results"][0]["text"].get<std::string>())["cases"].size(), 3u);

  const std::string audit = testsupport::read_file(audit_log());
  EXPECT_NE(audit.find("\"method\":\"tools/call\""), std::string::npos);
  EXPECT_EQ(audit.find(kToken), std::string::npos);
  EXPECT_EQ(audit.find("token="), std::string::npos);
}

// POST /mcp under a version this server does not have was answered 200, and
// an initialize asking for an unknown version was offered 2025-06-18 instead
// of the latest supported one.
TEST_F(BatchTest, UnsupportedVersionHeaderIsRefusedAndAnUnknownVersionIsOfferedTheLatest) {
  HttpServer http(root, db, audit_log());
  ASSERT_TRUE(http.started());
  const std::uint16_t p = http.port();
  const Json supported = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};
  for (const char* version : {"garbage", "1999-01-01"}) {
    for (const Json& message : {rpc(1, "ping"), notification("notifications/initialized"),
                                Json::array({rpc(2, "tools/list")})}) {
      SCOPED_TRACE(std::string(version) + " " + message.dump());
      const auto before = audit_lines(audit_log()).size();
      const HttpReply r = raw_http(
          p, post_request(p, "/mcp", message.dump(), {kBearer, std::string("MCP-Protocol-Version: ") + version}));
      EXPECT_EQ(r.status, 400);
      const Json refusal = {
          {"jsonrpc", "2.0"},
          {"id", nullptr},
          {"error",
           {{"code", -32600},
            {"message", "Unsupported protocol version; supported: 2024-11-05, 2025-03-26, 2025-06-18, 2025-11-25"},
            {"data", {{"supported", supported}, {"requested", version}}}}}};
      EXPECT_EQ(Json::parse(r.body), refusal);
      const auto lines = audit_lines(audit_log());
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_EQ(lines.back()["method"], "POST /mcp");
      EXPECT_EQ(lines.back()["status_code"], 400);
      EXPECT_EQ(lines.back()["ok"], false);
      EXPECT_EQ(lines.back()["note"], "unsupported protocol version");
    }
  }
  // An initialize names its version in its body, whatever the header says.
  for (const char* header : {"", "MCP-Protocol-Version: garbage"}) {
    SCOPED_TRACE(header);
    std::vector<std::string> headers = {kBearer};
    if (*header) headers.push_back(header);
    const HttpReply r = raw_http(p, post_request(p, "/mcp", initialize_at("2099-01-01").dump(), headers));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Json::parse(r.body)["result"]["protocolVersion"], "2025-11-25");
  }

  // The official SDK client.
  const Json base = {{"transport", "http"}, {"url", "http://127.0.0.1:" + std::to_string(p) + "/mcp"}, {"token", kToken}};
  Json asking = base;
  asking["ask_version"] = "2099-01-01";
  EXPECT_EQ(sdk_client(asking)["protocol"], "2025-11-25");
  Json garbled = base;
  garbled["headers"] = {{"mcp-protocol-version", "garbage"}};  // in place of the one the client sets
  const std::string error = sdk_client_error(garbled);
  EXPECT_NE(error.find("Unsupported protocol version; supported: 2024-11-05, 2025-03-26, 2025-06-18, 2025-11-25"),
            std::string::npos)
      << error;
}

// Two MCP-Protocol-Version headers whose first is supported, and an empty
// one, were answered 200: an empty value and two values that differ name no
// version supported here; two equal ones name theirs.
TEST_F(BatchTest, EmptyOrTwoDifferingVersionHeadersAreRefused) {
  HttpServer http(root, db, audit_log());
  ASSERT_TRUE(http.started());
  const std::uint16_t p = http.port();
  const std::string h = "MCP-Protocol-Version: ";
  struct Case {
    std::vector<std::string> versions;
    int status;
    std::string requested;  // in the refusal
  };
  const Case cases[] = {
      {{""}, 400, ""},
      {{"2025-03-26", "garbage"}, 400, "2025-03-26, garbage"},
      {{"2025-03-26", "2025-06-18"}, 400, "2025-03-26, 2025-06-18"},
      {{"2025-06-18", "2025-06-18"}, 200, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers = {kBearer};
    for (const auto& v : c.versions) headers.push_back(h + v);
    SCOPED_TRACE(::testing::PrintToString(c.versions));
    const HttpReply r = raw_http(p, post_request(p, "/mcp", rpc(1, "ping").dump(), headers));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_EQ(Json::parse(r.body)["error"]["data"]["requested"], c.requested) << r.body;
    } else {
      EXPECT_EQ(Json::parse(r.body), Json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
    }
  }
}

}  // namespace
