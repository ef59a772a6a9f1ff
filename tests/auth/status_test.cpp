/*
 * Checks what the auth code reports and stores locally: the status, the choice of gateway, logout,
 * and the expiry read from a JWT. The fixture tests hand over a PersistedAuthState directly or
 * through save(), then compare the returned status with what load() gives back. The cached geo
 * route and TS_API_BASE_URL steer the result from outside that state. Requests counted on global
 * tell local work from network work.
 */
#include "auth/device.h"
#include "auth/status.h"
#include "auth_fixture.h"

namespace authtest {
namespace {

using auth::PersistedAuthState;

class StatusTest : public AuthTest {};

TEST_F(StatusTest, NoFileIsLoggedOutAutoWithBuiltInGateway) {
  auto s = auth::build_local_status(load());
  auto j = s.to_json();
  // Compared as a list, so the order of the keys counts too. It is not alphabetical (logged_in
  // comes before device_hash), so a JSON type that sorts its keys would fail here.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"logged_in", "device_hash", "device_name", "platform", "api_base_url",
                                            "gateway_mode", "detected_country", "gateway_region_label"}));
  EXPECT_EQ(j["logged_in"], false);
  EXPECT_EQ(j["platform"], "linux");
  EXPECT_EQ(j["gateway_mode"], "auto");
  EXPECT_EQ(j["api_base_url"], global.url());
  EXPECT_TRUE(j["detected_country"].is_null());
  EXPECT_EQ(j["gateway_region_label"], "自动按 IP 分配（大陆阿里云 · 海外 Cloudflare）");
  EXPECT_EQ(j["device_hash"], auth::current_device_fingerprint_hash());
  EXPECT_EQ(global.requests().size(), 0u);  // building the status sends nothing
}

// Goes through the sources of the gateway address from weakest to strongest: last resolved
// gateway, cached route, manual address, environment variable. The steps build on each other: the
// cached route stays in place, so the later cases also show that it is passed over.
TEST_F(StatusTest, GatewayFieldsByCase) {
  PersistedAuthState base;
  base.access_token = "secret-access";
  base.refresh_token = "secret-refresh";
  base.last_detected_country = "CN";
  base.last_resolved_gateway = "https://last.test//";

  auto s = auth::build_local_status(base);
  EXPECT_EQ(s.api_base_url, "https://last.test");
  EXPECT_EQ(s.gateway_region_label, "自动按 IP 分配（中国大陆 → 阿里云）");
  base.last_detected_country = "FR";
  EXPECT_EQ(auth::build_local_status(base).gateway_region_label, "自动按 IP 分配（FR → Cloudflare）");
  std::string dumped = util::dump_compact(s.to_json());
  EXPECT_EQ(dumped.find("secret"), std::string::npos);

  // The {} leaves the time at the clock's epoch rather than now, and the entry still wins over the
  // stored country and gateway.
  auth::geo_route_cache_set(auth::GeoRouteEntry{"https://cached.test", "label", "SG", {}});
  s = auth::build_local_status(base);
  EXPECT_EQ(s.api_base_url, "https://cached.test");
  EXPECT_EQ(s.detected_country, "SG");
  EXPECT_EQ(s.gateway_region_label, "label");

  // The copy holds FR as its last country, which tells it apart from the cached SG below. The mode
  // is stored as Manual and must come back in lower case.
  PersistedAuthState manual = base;
  manual.gateway_mode = "Manual";
  manual.api_base_url = "https://pinned.test///";
  s = auth::build_local_status(manual);
  EXPECT_EQ(s.api_base_url, "https://pinned.test");
  EXPECT_EQ(s.gateway_mode, "manual");
  EXPECT_EQ(s.gateway_region_label, "手动指定网关");
  EXPECT_EQ(s.detected_country, "FR");

  {
    ScopedEnv env("TS_API_BASE_URL", " https://env.test/ ");
    s = auth::build_local_status(manual);
    EXPECT_EQ(s.api_base_url, "https://env.test");
    EXPECT_EQ(s.gateway_region_label, "环境变量指定网关");
  }
  {
    // Without its spaces and slashes nothing is left, so the variable counts as unset and the
    // manual address applies again.
    ScopedEnv env("TS_API_BASE_URL", " // ");
    EXPECT_EQ(auth::build_local_status(manual).gateway_region_label, "手动指定网关");
  }
}

TEST_F(StatusTest, SetGatewayAddress) {
  struct Case {
    const char* input;
    bool ok;
    const char* stored;  // api_base_url after the call
  } cases[] = {
      {"https://gw.example.com/", true, "https://gw.example.com"},
      {"  https://gw.example.com///  ", true, "https://gw.example.com"},
      {"http://127.0.0.1:8787", true, "http://127.0.0.1:8787"},
      {"http://localhost/", true, "http://localhost"},
      {"HTTPS://gw.example.com", false, nullptr},
      {"ftp://gw.example.com", false, nullptr},
      {"gw.example.com", false, nullptr},
      {"http://gw.example.com", false, nullptr},  // plain http only to this machine
      {"http://127.0.0.1.evil.test", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Saved anew for each row, so an address accepted earlier cannot pass for the result of this
    // call.
    PersistedAuthState before;
    before.gateway_mode = "auto";
    before.access_token = "tok";
    save(before);
    auto r = auth::set_api_base_url(c.input);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
    if (c.ok) {
      EXPECT_EQ(load().api_base_url, c.stored);
      EXPECT_EQ(load().gateway_mode, "manual");
      EXPECT_EQ(load().access_token, "tok");
      EXPECT_EQ(r->api_base_url, c.stored);
      EXPECT_EQ(r->gateway_mode, "manual");
    } else {
      EXPECT_EQ(load(), before);  // nothing saved
      EXPECT_TRUE(r.error().starts_with("网关地址")) << r.error();
    }
  }
  EXPECT_EQ(auth::set_api_base_url("ftp://x").error(),
            "网关地址必须以 https:// 或 http:// 开头，或传入 auto 恢复智能按 IP 分配");
}

TEST_F(StatusTest, SwitchingBackToAutoDetectsAfresh) {
  trace_says("DE");
  // Trimming spaces and trailing slashes turns the third input into an empty string and the fourth
  // into auto; both mean the same as AUTO in any case.
  for (const char* input : {"AUTO", "", "  ///  ", "auto/"}) {
    SCOPED_TRACE(input);
    PersistedAuthState manual;
    manual.gateway_mode = "manual";
    manual.api_base_url = "https://pinned.test";
    save(manual);
    // Stamped now, so its age is no reason to skip it. The single trace request below shows that
    // the switch asks again instead of using ZZ.
    auth::geo_route_cache_set(auth::GeoRouteEntry{"https://stale.test", "old", "ZZ", std::chrono::steady_clock::now()});
    global.clear_requests();
    auto r = auth::set_api_base_url(input);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(global.count("/cdn-cgi/trace"), 1u);
    auto stored = load();
    EXPECT_EQ(stored.gateway_mode, "auto");
    EXPECT_EQ(stored.api_base_url, "");
    EXPECT_EQ(stored.last_detected_country, "DE");
    EXPECT_EQ(stored.last_resolved_gateway, global.url());
    EXPECT_EQ(r->gateway_mode, "auto");
    EXPECT_EQ(r->gateway_region_label, "海外/港澳台 IP (DE) → Cloudflare 边缘节点");
  }
}

TEST_F(StatusTest, LogoutForgetsSessionKeepsGateway) {
  PersistedAuthState s;
  s.gateway_mode = "manual";
  s.api_base_url = "https://pinned.test";
  s.last_detected_country = "US";
  s.last_resolved_gateway = "https://last.test";
  s.pending_otp_gateway = "https://p.test";
  s.token_gateway = "https://t.test";
  s.access_token = "a";
  s.refresh_token = "r";
  save(s);
  auto r = auth::logout();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->logged_in);
  EXPECT_EQ(r->gateway_mode, "manual");
  EXPECT_EQ(r->api_base_url, "https://pinned.test");
  // Blanks the four session fields on a copy and compares whole records, so losing the country or
  // the last gateway would fail as well.
  PersistedAuthState want = s;
  want.pending_otp_gateway = want.token_gateway = want.access_token = want.refresh_token = "";
  EXPECT_EQ(load(), want);
  EXPECT_EQ(global.requests().size(), 0u);
}

TEST(JwtExpiry, ReadsIntegerExpOnly) {
  // The largest signed 64-bit value is read, and one more gives no value instead of wrapping.
  // Padding may be complete or absent. Fourteen base64 characters carry 84 bits, ten bytes and
  // four spare bits, so two = signs belong there; a final R instead of Q sets a spare bit and is
  // refused.
  struct Case {
    std::string token;
    std::optional<std::int64_t> want;
  } cases[] = {
      {make_jwt(1700000000), 1700000000},
      {make_jwt(-5), -5},
      {make_jwt_payload(R"({"exp":9223372036854775807})"), INT64_MAX},
      {make_jwt_payload(R"({"exp":9223372036854775808})"), std::nullopt},
      {make_jwt_payload(R"({"exp":1.5})"), std::nullopt},
      {make_jwt_payload(R"({"exp":"1700000000"})"), std::nullopt},
      {make_jwt_payload(R"({"sub":"x"})"), std::nullopt},
      {make_jwt_payload(R"([1])"), std::nullopt},
      {"no-dots-at-all", std::nullopt},
      {"header.%%%.sig", std::nullopt},
      // {"exp":7} padded, then the same without padding
      {"h.eyJleHAiOjd9.s", 7},
      {"h.eyJleHAiOjd9", 7},  // a single dot: the rest is the payload
      {"h.eyJleHAiOjE3fQ==.s", 17},
      {"h.eyJleHAiOjE3fQ.s", 17},
      {"h.eyJleHAiOjE3fQ=.s", std::nullopt},  // wrong padding
      {"h.eyJleHAiOjE3fR.s", std::nullopt},   // non-zero trailing bits
  };
  for (const auto& c : cases) EXPECT_EQ(auth::jwt_exp_epoch(c.token), c.want) << c.token;
}

}  // namespace
}  // namespace authtest
