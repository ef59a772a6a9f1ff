/*
 * Drives login by mailed code and account sync against two fake gateways, checking what is sent,
 * which message comes back and what is stored. send_otp records the gateway that took the request;
 * verify_otp asks that one first and stores the tokens together with the gateway that issued them.
 * sync_account posts with the access token and, when that is rejected, renews the session on the
 * live gateway and then on the issuing one. The tests seed the stored state with save and inspect
 * it with load, since these calls take no state argument.
 */
#include "auth/login.h"
#include "auth_fixture.h"

namespace authtest {
namespace {

using auth::PersistedAuthState;

class LoginTest : public AuthTest {
 protected:
  // Counts login and account requests and leaves out detection probes, so a result of zero holds
  // even when the country was looked up. Each match is a bool that adds 1.
  std::size_t service_calls(const FakeHttpServer& s) const {
    std::size_t n = 0;
    for (const auto& r : s.requests()) n += r.path.starts_with("/v1/auth") || r.path.starts_with("/v1/account");
    return n;
  }
};

TEST_F(LoginTest, CodeRequestAcceptedWithoutOkMember) {
  trace_says("US");
  global.reply("POST", "/v1/auth/send-otp", 200, R"({"message":"sent","extra":[1,2]})");
  auto r = auth::send_otp("  lawyer@example.com \n", std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The reply is handed back whole, and the absence of ok counts as acceptance.
  EXPECT_EQ(*r, (util::Json{{"message", "sent"}, {"extra", {1, 2}}}));
  ASSERT_EQ(global.count("/v1/auth/send-otp"), 1u);
  auto req = global.requests().back();
  EXPECT_EQ(req.body, R"({"email":"lawyer@example.com"})");
  EXPECT_EQ(req.header("Authorization"), "");
  EXPECT_EQ(load().pending_otp_gateway, global.url());
  EXPECT_EQ(load().last_resolved_gateway, global.url());
}

TEST_F(LoginTest, AcceptanceAndRefusalMessages) {
  // The fixed address keeps each row on one server, with no detection or fallback that could
  // change the message.
  ScopedEnv env("TS_API_BASE_URL", global.url());
  // Just a real boolean false in ok refuses a reply below 400; the string "false" and null do not,
  // and 399 still passes. The error is the reply's message if that is a string, even an empty one.
  // A number, or a reply that is no object, gives the general text instead.
  struct Case {
    int status;
    const char* body;
    std::optional<std::string> error;  // nothing: accepted
  } cases[] = {
      {200, R"({"ok":"false"})", std::nullopt},
      {399, R"({"ok":null})", std::nullopt},
      {200, R"({"ok":false,"message":"邮箱格式错误"})", "邮箱格式错误"},
      {200, R"({"ok":false,"message":""})", ""},
      {429, R"({"message":42})", "发送验证码失败"},
      {400, R"([1])", "发送验证码失败"},
      {502, "<html>bad gateway</html>", "服务端返回非 JSON 响应"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    global.reply("POST", "/v1/auth/send-otp", c.status, c.body);
    auto r = auth::send_otp("a@b.c", std::nullopt);
    ASSERT_EQ(r.has_value(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error);
    }
  }
}

TEST_F(LoginTest, GatewayPreferenceOfTheRequest) {
  trace_says("US");
  global.reply("POST", "/v1/auth/send-otp", 200, "{}");
  std::string pinned = closed_url();
  PersistedAuthState manual;
  manual.gateway_mode = "manual";
  manual.api_base_url = pinned;
  save(manual);

  // Blank: the stored preference stays (the pinned address refuses connections).
  auto kept = auth::send_otp("a@b.c", std::string("  "));
  ASSERT_FALSE(kept.has_value());
  // The address in the message proves that the request went to the stored manual gateway.
  EXPECT_TRUE(kept.error().starts_with("无法连接授权服务器（" + pinned)) << kept.error();
  EXPECT_EQ(load().api_base_url, pinned);

  // An unsafe address is refused before anything is sent or saved.
  auto bad = auth::send_otp("a@b.c", std::string("http://gw.example.com"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("网关地址使用 http:// 时只允许本机回环地址")) << bad.error();
  EXPECT_EQ(load().api_base_url, pinned);

  // "AUTO/" switches to automatic mode before the gateways are chosen.
  ASSERT_TRUE(auth::send_otp("a@b.c", std::string(" AUTO/ ")).has_value());
  // Blanks, case and the slash are ignored. Switching to auto also clears the pinned address, so
  // it can't come back into force later.
  EXPECT_EQ(load().gateway_mode, "auto");
  EXPECT_EQ(load().api_base_url, "");
  // Of the three calls, just the last one reached this server.
  EXPECT_EQ(global.count("/v1/auth/send-otp"), 1u);
}

TEST_F(LoginTest, LockedGatewayHasNoFallback) {
  std::string dead = closed_url();
  ScopedEnv env("TS_API_BASE_URL", dead);
  // Both servers would accept the code request, so a fallback would show up as a success and not
  // merely in the count.
  global.reply("POST", "/v1/auth/send-otp", 200, "{}");
  domestic.reply("POST", "/v1/auth/send-otp", 200, "{}");
  auto r = auth::send_otp("a@b.c", std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("无法连接授权服务器（" + dead + "/v1/auth/send-otp）：")) << r.error();
  auto v = auth::verify_otp("a@b.c", "123456", std::nullopt);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(service_calls(global) + service_calls(domestic), 0u);
}

TEST_F(LoginTest, UnreachableGatewayFallsBackToTheNext) {
  auth::set_global_gateway_for_tests(closed_url());
  // With the trace unreachable and domestic health failing, detection settles on the global
  // gateway. That puts the dead address first, and the code request must move on to the domestic
  // one.
  domestic.reply("GET", "/v1/health", 500, "{}");
  domestic.reply("POST", "/v1/auth/send-otp", 200, R"({"ok":true})");
  auto r = auth::send_otp("a@b.c", std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(load().pending_otp_gateway, domestic.url());
}

// The first gateway took the request and hung up: trying the next one could
// mail the user a second code.
TEST_F(LoginTest, CodeRequestThatMayHaveArrivedIsNotSentElsewhere) {
  testsupport::DroppingServer dropper;
  auth::set_global_gateway_for_tests(dropper.url());
  // As in the test before, this keeps the global address first in the order. The difference is
  // that its server accepts the connection, so the failure isn't marked as unsent and the loop
  // over gateways must stop.
  domestic.reply("GET", "/v1/health", 500, "{}");
  domestic.reply("POST", "/v1/auth/send-otp", 200, R"({"ok":true})");
  auto r = auth::send_otp("a@b.c", std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("无法连接授权服务器（" + dropper.url())) << r.error();
  EXPECT_EQ(domestic.count("/v1/auth/send-otp"), 0u);
}

TEST_F(LoginTest, CodeIsVerifiedFirstWhereItWasRequested) {
  trace_says("US");
  PersistedAuthState s;
  // Detection would prefer the global gateway for US; the recorded one has to win, because that is
  // where the code was requested.
  s.pending_otp_gateway = domestic.url();
  save(s);
  domestic.reply("POST", "/v1/auth/verify-otp", 200, session_reply("acc-1", "ref-1"));
  // The other gateway would accept the code as well, with tokens that can be told apart, so asking
  // it first would be noticed.
  global.reply("POST", "/v1/auth/verify-otp", 200, session_reply("wrong", "wrong"));
  auto r = auth::verify_otp(" a@b.c ", " 123456 ", std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->logged_in);
  EXPECT_EQ(global.count("/v1/auth/verify-otp"), 0u);
  util::Json sent = util::Json::parse(domestic.requests().back().body);
  EXPECT_EQ(sent["email"], "a@b.c");
  EXPECT_EQ(sent["token"], "123456");
  EXPECT_EQ(sent["platform"], "linux");
  EXPECT_EQ(sent["app_version"], "0.6.6");
  // The count guards the whole set of members: a field added to the request must be added here
  // too.
  EXPECT_EQ(sent.size(), 6u);
  PersistedAuthState after = load();
  EXPECT_EQ(after.access_token, "acc-1");
  EXPECT_EQ(after.refresh_token, "ref-1");
  EXPECT_EQ(after.token_gateway, domestic.url());
  EXPECT_EQ(after.last_resolved_gateway, domestic.url());
  // The record is used up by a successful login; a later code request writes a new one.
  EXPECT_EQ(after.pending_otp_gateway, "");
}

TEST_F(LoginTest, RefusedCodeSavesNothing) {
  ScopedEnv env("TS_API_BASE_URL", global.url());
  global.reply("POST", "/v1/auth/verify-otp", 400, R"({"ok":false,"message":"验证码错误"})");
  auto r = auth::verify_otp("a@b.c", "000000", std::string("auto"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "验证码错误");
  // The preference passed with a refused code isn't stored either: no state file appears at all.
  EXPECT_FALSE(std::filesystem::exists(auth::account_state_path()));
  global.reply("POST", "/v1/auth/verify-otp", 400, "{}");
  EXPECT_EQ(auth::verify_otp("a@b.c", "000000", std::nullopt).error(), "验证码校验失败");
}

TEST_F(LoginTest, SyncWithoutTokensSendsNothing) {
  trace_says("US");
  auto r = auth::sync_account();
  ASSERT_TRUE(r.has_value());
  // Having no session is a valid result, not an error.
  EXPECT_FALSE(r->logged_in);
  EXPECT_EQ(service_calls(global), 0u);
  EXPECT_EQ(load().last_resolved_gateway, global.url());  // the detection is recorded
}

TEST_F(LoginTest, SyncAcceptedStoresSessionOnLiveGateway) {
  ScopedEnv env("TS_API_BASE_URL", global.url());
  PersistedAuthState s;
  s.access_token = "acc-old";
  s.refresh_token = "ref-old";
  // Differs from the live gateway, so the check below can see that it was replaced.
  s.token_gateway = "https://elsewhere.example";
  save(s);
  global.reply("POST", "/v1/account/sync", 200, R"({"ok":true,"session":{"access_token":"acc-new"}})");
  auto r = auth::sync_account();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(global.requests().back().header("Authorization"), "Bearer acc-old");
  EXPECT_EQ(load().access_token, "acc-new");
  // Overwriting it with nothing would end the session at the next rejected access token.
  EXPECT_EQ(load().refresh_token, "ref-old");  // missing in the reply: kept
  EXPECT_EQ(load().token_gateway, global.url());
  EXPECT_EQ(global.count("/v1/auth/refresh"), 0u);
}

TEST_F(LoginTest, RejectedTokenWithoutRefreshTokenKeepsSession) {
  ScopedEnv env("TS_API_BASE_URL", global.url());
  PersistedAuthState s;
  s.access_token = "acc-old";
  save(s);
  global.reply("POST", "/v1/account/sync", 401, R"({"ok":false,"message":"expired"})");
  auto r = auth::sync_account();
  ASSERT_FALSE(r.has_value());
  // The server's own "expired" isn't shown. Without a refresh token nothing can be renewed, so the
  // user is told to log in again, while the stored token stays as it was.
  EXPECT_EQ(r.error(), "登录会话已失效，请重新使用邮箱验证码登录");
  EXPECT_EQ(load().access_token, "acc-old");
}

TEST_F(LoginTest, RenewalRefusedOnLiveGatewayIsRepeatedWhereTheTokenCameFrom) {
  ScopedEnv env("TS_API_BASE_URL", global.url());
  PersistedAuthState s;
  s.access_token = "acc-old";
  s.refresh_token = "ref-old";
  s.token_gateway = domestic.url();
  save(s);
  // The path is sync 401 on global, refresh 401 on global, then refresh on domestic, where the
  // token was issued.
  global.reply("POST", "/v1/account/sync", 401, "{}");
  global.reply("POST", "/v1/auth/refresh", 401, R"({"ok":false})");
  domestic.reply("POST", "/v1/auth/refresh", 200, session_reply("acc-new", "ref-new"));
  auto r = auth::sync_account();
  ASSERT_TRUE(r.has_value()) << r.error();
  util::Json sent = util::Json::parse(domestic.requests().back().body);
  EXPECT_EQ(sent["refresh_token"], "ref-old");
  // The renewal carries the refresh token in its body and no bearer header, as the access token
  // has already been rejected.
  EXPECT_EQ(domestic.requests().back().header("Authorization"), "");
  PersistedAuthState after = load();
  EXPECT_EQ(after.access_token, "acc-new");
  EXPECT_EQ(after.refresh_token, "ref-new");
  EXPECT_EQ(after.token_gateway, domestic.url());

  // The second gateway refuses too: its answer decides, nothing is saved.
  domestic.reply("POST", "/v1/auth/refresh", 401, R"({"ok":false,"message":"会话已撤销"})");
  // The global server still answers 401 to both requests, so this sync takes the same path with
  // the new tokens. Its refusal has no message, which is how the text below can be traced to the
  // domestic one.
  r = auth::sync_account();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "会话已撤销");
  EXPECT_EQ(load().access_token, "acc-new");
}

TEST_F(LoginTest, UnreachableServiceDuringSyncFailsWithoutRenewal) {
  std::string dead = closed_url();
  ScopedEnv env("TS_API_BASE_URL", dead);
  PersistedAuthState s;
  s.access_token = "acc";
  s.refresh_token = "ref";
  save(s);
  auto r = auth::sync_account();
  ASSERT_FALSE(r.has_value());
  // The address names the sync path: a connection failure says nothing about the token, so no
  // renewal is tried.
  EXPECT_TRUE(r.error().starts_with("无法连接授权服务器（" + dead + "/v1/account/sync）")) << r.error();
  // Compares the states as a whole, so a change to any compared field would show, not just one to
  // the tokens.
  EXPECT_EQ(load(), s);
}

}  // namespace
}  // namespace authtest
