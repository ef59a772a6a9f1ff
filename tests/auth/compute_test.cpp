/*
 * Checks which gateway address and access token a managed model call receives. Each test stores a
 * session on disk, scripts the replies of the two fake gateways and then asks for credentials, so
 * both the result and the requests made can be compared. A token close to its expiry is renewed
 * first, and one issued by another gateway is offered to the live one. The outcome is saved, and
 * later calls start from it.
 */
#include <thread>

#include "auth/compute.h"
#include "auth_fixture.h"

namespace authtest {
namespace {

using auth::PersistedAuthState;

class ComputeTest : public AuthTest {
 protected:
  // Derived members are constructed after those of AuthTest, so this overrides the cleared
  // TS_API_BASE_URL and makes `global` the live gateway.
  ScopedEnv live{"TS_API_BASE_URL", global.url()};

  // Stores the session as issued by the live gateway, so a call has no reason to offer the token
  // elsewhere. The returned copy lets a test change one field and save again.
  PersistedAuthState session(const std::string& access, const std::string& refresh) {
    PersistedAuthState s;
    s.access_token = access;
    s.refresh_token = refresh;
    s.token_gateway = global.url();
    save(s);
    return s;
  }
};

TEST_F(ComputeTest, NoSessionAsksToLogIn) {
  auto r = auth::get_managed_compute_credentials(false);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("左下角账号图标"), std::string::npos) << r.error();
  EXPECT_TRUE(global.requests().empty());
}

TEST_F(ComputeTest, RenewsAtMost120SecondsBeforeExpiry) {
  // The edge is inclusive: with 121 s left the token is used as it is, with exactly 120 s left it
  // is renewed, and one that expired an hour ago can still be renewed.
  struct Case {
    std::int64_t ahead;
    bool renewed;
  } cases[] = {{121, false}, {120, true}, {-3600, true}};
  // A fixed clock: a second boundary passed between the token's making and
  // the check must not move the edge.
  const std::int64_t t0 = now_s();
  const auth::EpochClock clock = [t0] { return t0; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ahead);
    std::string token = make_jwt(t0 + c.ahead);
    session(token, "ref");
    // The count at the end of the loop is per case, so requests of the previous one must go.
    global.clear_requests();
    std::string fresh = make_jwt(t0 + 3600);
    global.reply("POST", "/v1/account/sync", 200, session_reply(fresh, "ref-2"));
    auto r = auth::get_managed_compute_credentials(false, clock);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->base_url, global.url() + "/v1/llm");
    EXPECT_EQ(r->api_key, c.renewed ? fresh : token);
    EXPECT_EQ(global.count("/v1/account/sync"), c.renewed ? 1u : 0u);
  }
}

TEST_F(ComputeTest, TokenWithoutReadableExpiryIsUsedAsIs) {
  // The string has no JWT payload, so no expiry can be read from it. That counts as no reason to
  // renew, and no request is made.
  session("opaque-token", "ref");
  auto r = auth::get_managed_compute_credentials(false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->api_key, "opaque-token");
  EXPECT_TRUE(global.requests().empty());
}

TEST_F(ComputeTest, RefusedRenewalKeepsTheOldToken) {
  // With 30 s left a renewal is due, but the token still works. When both sync and refresh refuse,
  // the caller gets the old token instead of an error.
  std::string token = make_jwt(now_s() + 30);
  session(token, "ref");
  global.reply("POST", "/v1/account/sync", 401, "{}");
  global.reply("POST", "/v1/auth/refresh", 401, R"({"ok":false})");
  auto r = auth::get_managed_compute_credentials(false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->api_key, token);
}

TEST_F(ComputeTest, OnlyRefreshTokenAndRefusedRenewalIsExpired) {
  // Without an access token there is nothing to fall back on, so a refused refresh becomes an
  // error here, unlike in the test above.
  session("", "ref");
  global.reply("POST", "/v1/auth/refresh", 403, R"({"ok":false})");
  auto r = auth::get_managed_compute_credentials(false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "账号登录会话已过期，请点击左下角账号图标重新登录。");
  EXPECT_EQ(global.count("/v1/auth/refresh"), 1u);

  // Nothing is saved again before this second call: it succeeds only because the refusal left the
  // refresh token in the stored session.
  global.reply("POST", "/v1/auth/refresh", 200, session_reply("acc-new", "ref"));
  r = auth::get_managed_compute_credentials(false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->api_key, "acc-new");
}

TEST_F(ComputeTest, ForcedDomesticUsesDomesticGatewayWithoutSync) {
  // Lifts the override set by the fixture member `live`, so the `true` argument alone selects the
  // domestic gateway.
  ScopedEnv no_override("TS_API_BASE_URL", std::nullopt);
  PersistedAuthState s = session("opaque", "ref");
  auto r = auth::get_managed_compute_credentials(true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->base_url, domestic.url() + "/v1/llm");
  EXPECT_TRUE(global.requests().empty());
  EXPECT_TRUE(domestic.requests().empty());
  EXPECT_EQ(load().token_gateway, s.token_gateway);
}

TEST_F(ComputeTest, TokenFollowsTheGatewayThatAcceptsIt) {
  PersistedAuthState s = session("opaque", "ref");
  // The issuer now differs from the live gateway, which makes the call offer the token there. The
  // trailing slash must not double up in base_url, yet the stored value keeps it.
  s.token_gateway = domestic.url() + "/";
  save(s);
  // The live gateway refuses the token: it stays with its issuer.
  global.reply("POST", "/v1/account/sync", 401, "{}");
  auto r = auth::get_managed_compute_credentials(false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->base_url, domestic.url() + "/v1/llm");
  EXPECT_EQ(global.requests().back().header("Authorization"), "Bearer opaque");
  EXPECT_EQ(load().token_gateway, domestic.url() + "/");
  // Any other answer, an error status included, moves it to the live gateway.
  global.reply("POST", "/v1/account/sync", 500, "{}");
  r = auth::get_managed_compute_credentials(false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->base_url, global.url() + "/v1/llm");
  EXPECT_EQ(load().token_gateway, global.url());
}

// Two model calls near expiry at once must not spend the refresh token twice.
TEST_F(ComputeTest, ConcurrentCallersRenewOnce) {
  session(make_jwt(now_s() + 10), "ref");
  std::string fresh = make_jwt(now_s() + 3600);
  // The 150 ms delay keeps the first renewal open while the other threads arrive. They have to
  // wait for it and then use the session it saved; otherwise the count below would exceed one.
  global.route("POST", "/v1/account/sync", [&](const FakeRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return FakeResponse(200, session_reply(fresh, "ref-2"));
  });
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<std::string> keys(4);
  for (std::size_t i = 0; i < keys.size(); ++i)
    threads.emplace_back([&, i] { keys[i] = auth::get_managed_compute_credentials(false).value().api_key; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(global.count("/v1/account/sync"), 1u);
  for (const auto& k : keys) EXPECT_EQ(k, fresh);
}

}  // namespace
}  // namespace authtest
