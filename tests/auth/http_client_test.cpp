/*
 * Exercises two layers of HTTP code against fake servers: the helper that posts JSON to the auth
 * service, and the general client with its streaming, timeout, redirect and address rules.
 * Failures come back as error values whose flags tell the caller what may happen next;
 * request_not_sent is the one that decides whether a request may be repeated. An HTTP error status
 * is not such a failure: it arrives as a normal response. The client tests start their own server,
 * while the service tests use the ones of the fixture.
 */
#include "auth/service_client.h"
#include "auth_fixture.h"
#include "net/http_client.h"

namespace authtest {
namespace {

class ServiceClientTest : public AuthTest {};

TEST_F(ServiceClientTest, PostsSortedJsonWithAgentAndBearer) {
  global.reply("POST", "/v1/account/sync", 200, R"({"ok":true,"n":1})");
  auto r = auth::api_post_json(global.url() + "///", "/v1/account/sync", util::Json{{"z", 1}, {"a", "x"}}, "tok");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The members went in as z, a and must leave as a, z: the body is compared as text, so key order
  // is part of the check. The three slashes after the base are dropped before the path is joined.
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body["n"], 1);
  auto reqs = global.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/account/sync");  // no doubled slash
  EXPECT_EQ(reqs[0].body, R"({"a":"x","z":1})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].header("User-Agent"), "Tessorin-Desktop/0.6.6");
}

TEST_F(ServiceClientTest, EmptyBearerSendsNoAuthorization) {
  global.reply("POST", "/v1/health", 200, "{}");
  // An empty token and no token must act alike. A header built from the empty one would read
  // "Bearer " with nothing behind it.
  for (std::optional<std::string_view> bearer : {std::optional<std::string_view>(""), std::optional<std::string_view>()}) {
    global.clear_requests();
    ASSERT_TRUE(auth::api_post_json(global.url() + "/", "/v1/health", util::Json::object(), bearer).has_value());
    ASSERT_EQ(global.requests().size(), 1u);
    EXPECT_EQ(global.requests()[0].header("Authorization"), "");
  }
}

TEST_F(ServiceClientTest, NonJsonReplyKeepsStatusWithOkFalse) {
  global.reply("POST", "/v1/auth/send-otp", 502, "<html><body>Bad gateway</body></html>", "text/html");
  auto r = auth::api_post_json(global.url(), "/v1/auth/send-otp", util::Json::object(), std::nullopt);
  // A gateway's HTML error page still counts as an answer. The helper keeps the status and puts a
  // small object with ok and message in place of the body, so callers can read refusals the same
  // way whether or not the reply was JSON.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->body, (util::Json{{"ok", false}, {"message", "服务端返回非 JSON 响应"}}));
}

TEST_F(ServiceClientTest, RefusedConnectionFailsWithAddressAndCauses) {
  std::string base = closed_url();
  auto r = auth::api_post_json(base, "/v1/auth/refresh", util::Json::object(), std::nullopt);
  ASSERT_FALSE(r.has_value());
  // No connection was made, so the peer can't have seen the request and the caller is free to try
  // another gateway.
  EXPECT_TRUE(r.error().request_not_sent);
  // The message starts with a fixed text and the full request address, followed by the causes. The
  // login tests match the same beginning to learn which gateway was asked.
  std::string prefix = "无法连接授权服务器（" + base + "/v1/auth/refresh）：";
  EXPECT_TRUE(r.error().message.starts_with(prefix)) << r.error().message;
  EXPECT_NE(r.error().message.find("Couldn't connect to server"), std::string::npos) << r.error().message;
}

// A broken system proxy: the request is tried again without any proxy.
TEST_F(ServiceClientTest, UnreachableProxyFallsBackToDirectConnection) {
  // The proxy address itself refuses connections, so the first attempt ends before it reaches the
  // service. The single request counted below is the direct one.
  ScopedEnv proxy("http_proxy", closed_url());
  global.reply("POST", "/v1/auth/send-otp", 200, R"({"ok":true})");
  auto r = auth::api_post_json(global.url(), "/v1/auth/send-otp", util::Json{{"email", "a@b.c"}}, std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(global.count("/v1/auth/send-otp"), 1u);
}

// The request reached the peer, which hung up without an answer: sending it
// again could replay a refresh or mail a second code.
TEST_F(ServiceClientTest, RequestThatMayHaveArrivedIsNeverResent) {
  testsupport::DroppingServer dropper;
  auto r = auth::api_post_json(dropper.url(), "/v1/auth/refresh", util::Json{{"refresh_token", "r"}}, std::nullopt);
  ASSERT_FALSE(r.has_value());
  // This flag is what forbids a second attempt. One connection on the server proves that the
  // fallback without a proxy was not used here either.
  EXPECT_FALSE(r.error().request_not_sent);
  EXPECT_EQ(dropper.connections(), 1u);
  EXPECT_TRUE(r.error().message.starts_with("无法连接授权服务器（" + dropper.url() + "/v1/auth/refresh）：")) << r.error().message;
}

TEST(HttpClient, StreamsBodyAndReadsHeaders) {
  FakeHttpServer server;
  server.route("GET", "/file", [](const FakeRequest& req) {
    FakeResponse r(200, std::string(100000, 'x'), "application/octet-stream");
    r.headers = {{"X-Seen", req.header("X-Probe")}};
    return r;
  });
  auto client = net::HttpClient::create({.user_agent = "t"});
  ASSERT_TRUE(client.has_value());
  std::size_t received = 0;
  net::Request req;
  req.url = server.url() + "/file";
  req.headers = {{"X-Probe", "p1"}};
  // The body may come in many pieces, so the sizes are added up. Returning true asks for more.
  req.body_sink = [&](std::string_view piece) {
    received += piece.size();
    return true;
  };
  auto r = (*client)->send(req);
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(received, 100000u);
  // With a sink set, the bytes go there and the response's own body stays empty.
  EXPECT_TRUE(r->body.empty());
  // Header names are matched without regard to case: sent as X-Seen, read as x-seen.
  EXPECT_EQ(r->header("x-seen"), "p1");

  // A sink that returns false stops the transfer, and the caller gets an error marked aborted, not
  // a shortened success.
  req.body_sink = [](std::string_view) { return false; };
  auto stopped = (*client)->send(req);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().aborted);
}

TEST(HttpClient, RequestTimeoutAfterSendingIsNotMarkedUnsent) {
  FakeHttpServer server;
  // The handler sleeps for 600 ms against a limit of 200 ms, so the time runs out after the server
  // has taken the request. It may still act on it, hence the result must not claim that the
  // request was never sent.
  server.route("POST", "/slow", [](const FakeRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    return FakeResponse{200, "{}"};
  });
  auto client = net::HttpClient::create({.user_agent = "t", .request_timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(client.has_value());
  net::Request req;
  req.method = "POST";
  req.url = server.url() + "/slow";
  req.body = "{}";
  auto r = (*client)->send(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().timed_out);
  EXPECT_FALSE(r.error().request_not_sent);
}

// The final answer's status and headers come before its first body byte; a
// refused head ends the transfer with that status and no body.
TEST(HttpClient, HeadBeforeTheBodyAndRefusingIt) {
  FakeHttpServer server;
  server.route("GET", "/file", [](const FakeRequest&) {
    FakeResponse r(200, std::string(300000, 'x'), "application/octet-stream");
    r.headers = {{"X-Kind", "file"}};
    return r;
  });
  server.reply("GET", "/missing", 404, "not here");
  server.route("GET", "/empty", [](const FakeRequest&) { return FakeResponse(204, ""); });
  auto client = net::HttpClient::create({.user_agent = "t"});
  ASSERT_TRUE(client.has_value());

  struct Case {
    const char* path;
    bool accept;
    int status;
    std::size_t body;
  };
  // "/missing" has a body of 8 bytes, but its refused head must keep all of them from the sink.
  // "/empty" has no body, which shows that the head callback doesn't depend on a first byte
  // arriving.
  const Case cases[] = {{"/file", true, 200, 300000}, {"/missing", false, 404, 0}, {"/empty", true, 204, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<int> heads;
    // 99 is a start value that can't pass: if on_head never ran, the comparison with 0 below would
    // fail.
    std::size_t received = 0, received_at_head = 99;
    std::string kind;
    net::Request req;
    req.url = server.url() + c.path;
    req.on_head = [&](int status, const net::Headers& headers) {
      heads.push_back(status);
      received_at_head = received;
      for (const auto& [k, v] : headers)
        if (k == "X-Kind") kind = v;
      // Refusing the head is a normal end: send still returns a response with the status. A body
      // sink that returns false ends in an error instead.
      return c.accept;
    };
    req.body_sink = [&](std::string_view piece) {
      received += piece.size();
      return true;
    };
    auto r = (*client)->send(req);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_EQ(r->status, c.status);
    // A list with exactly one entry also rules out a second call for the same answer.
    EXPECT_EQ(heads, std::vector<int>{c.status});
    EXPECT_EQ(received_at_head, 0u);
    EXPECT_EQ(received, c.body);
    if (c.status == 200) {
      EXPECT_EQ(kind, "file");
    }
  }
}

TEST(HttpClient, RedirectsAtMostFiveAndToHttpOnly) {
  FakeHttpServer server;
  // Builds the chain /r0 to /r5 and then /file. From /r1 that makes five redirects, just within
  // the limit; from /r0 it makes six.
  for (int i = 0; i < 6; ++i) {
    std::string next = i == 5 ? "/file" : "/r" + std::to_string(i + 1);
    // next is captured by value because the handler runs long after this loop pass has ended.
    server.route("GET", "/r" + std::to_string(i), [next](const FakeRequest&) {
      FakeResponse r(302, "moved");
      r.headers = {{"Location", next}};
      return r;
    });
  }
  server.route("GET", "/ftp", [](const FakeRequest&) {
    FakeResponse r(301, "");
    r.headers = {{"Location", "ftp://127.0.0.1/file"}};
    return r;
  });
  server.reply("GET", "/file", 200, "payload");
  auto follow = net::HttpClient::create({.user_agent = "t", .max_redirects = 5});
  // Without max_redirects a redirect isn't followed: the 302 and its Location go back to the
  // caller.
  auto plain = net::HttpClient::create({.user_agent = "t"});
  ASSERT_TRUE(follow.has_value() && plain.has_value());
  auto get = [&](const net::HttpClient& c, const std::string& path) {
    net::Request req;
    req.url = server.url() + path;
    int head = 0;
    req.on_head = [&](int status, const net::Headers&) {
      head = status;
      return true;
    };
    auto r = c.send(req);
    // Some calls are meant to fail and have no final status to compare.
    if (r) {
      EXPECT_EQ(head, r->status) << "the head is the final answer's";
    }
    return r;
  };

  auto five = get(**follow, "/r1");
  ASSERT_TRUE(five.has_value()) << five.error().describe();
  EXPECT_EQ(five->status, 200);
  EXPECT_EQ(five->body, "payload");
  EXPECT_FALSE(get(**follow, "/r0").has_value()) << "six redirects";
  EXPECT_FALSE(get(**follow, "/ftp").has_value());
  auto own = get(**plain, "/r1");
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->status, 302);
  EXPECT_EQ(own->header("location"), "/r2");
}

TEST(HttpClient, UrlOriginAndLoopbackHosts) {
  // Scheme and host come back in lower case, and an absent port is filled in from the scheme: 443
  // for https, 80 for http. IPv6 hosts lose their brackets. Another scheme, or text that is no
  // address, gives nothing.
  struct Case {
    const char* url;
    std::optional<net::UrlOrigin> want;
  } cases[] = {
      {"https://API.Example.com/v1", net::UrlOrigin{"https", "api.example.com", 443}},
      {"http://127.0.0.1:8080", net::UrlOrigin{"http", "127.0.0.1", 8080}},
      {"HTTP://localhost", net::UrlOrigin{"http", "localhost", 80}},
      {"http://[::1]:11434/v1", net::UrlOrigin{"http", "::1", 11434}},
      {"ftp://example.com", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(net::url_origin(c.url), c.want) << c.url;
  for (const char* h : {"localhost", "127.0.0.1", "127.1.2.3", "::1", "[::1]"}) EXPECT_TRUE(net::is_loopback_host(h)) << h;
  for (const char* h : {"127.0.0.1.example.com", "128.0.0.1", "localhost.example", "10.0.0.1", "127.0.0.256", ""})
    EXPECT_FALSE(net::is_loopback_host(h)) << h;
}

}  // namespace
}  // namespace authtest
