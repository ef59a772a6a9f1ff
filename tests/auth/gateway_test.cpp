/*
 * Pins down how the base address of the service is chosen: an environment override first, then a
 * manual address or the forced domestic one, otherwise a detection that reads the country from the
 * global server's trace and may ask the domestic server for its health. Two fake servers count the
 * requests, so the tests prove both the address and the absence of needless probes. A detection
 * leaves its result in two places, the passed state and a shared route cache, and the cache must
 * be cleared before a test can detect again.
 */
#include "auth_fixture.h"

namespace authtest {
namespace {

using auth::PersistedAuthState;

class GatewayTest : public AuthTest {
 protected:
  // Counts health requests on the global server too, so a probe sent to the wrong side also breaks
  // a test that expects zero.
  std::size_t probes() const {
    return global.count("/cdn-cgi/trace") + global.count("/v1/health") + domestic.count("/v1/health");
  }
};

TEST_F(GatewayTest, EnvironmentOverrideWinsWithoutAnyProbe) {
  ScopedEnv env("TS_API_BASE_URL", "  https://override.test///  ");
  PersistedAuthState manual;
  manual.gateway_mode = "manual";
  manual.api_base_url = "https://pinned.test";
  // The override must beat both a pinned address and the forced domestic flag, hence two states
  // with two flags each.
  for (PersistedAuthState s : {PersistedAuthState{}, manual}) {
    EXPECT_EQ(auth::resolve_live_api_base(s, false), "https://override.test");
    EXPECT_EQ(auth::resolve_live_api_base(s, true), "https://override.test");
  }
  EXPECT_EQ(probes(), 0u);
  EXPECT_TRUE(auth::is_manual_gateway_locked(PersistedAuthState{}));
}

TEST_F(GatewayTest, BlankOverrideIsIgnored) {
  // Without blanks and slashes nothing is left, and that counts as no override at all, so it
  // doesn't lock the gateway either.
  ScopedEnv env("TS_API_BASE_URL", "  / ");
  PersistedAuthState s;
  EXPECT_EQ(auth::resolve_live_api_base(s, true), domestic.url());
  EXPECT_FALSE(auth::is_manual_gateway_locked(s));
}

TEST_F(GatewayTest, ManualModeNeedsAnAddress) {
  trace_says("DE");
  PersistedAuthState s;
  s.gateway_mode = " MANUAL ";
  // The mode is compared without blanks and case, yet manual without an address falls back to auto
  // and therefore probes. Once the address is set, the trace count stays at 1.
  EXPECT_EQ(auth::normalized_gateway_mode(s), "auto");
  EXPECT_EQ(auth::resolve_live_api_base(s, false), global.url());
  EXPECT_EQ(global.count("/cdn-cgi/trace"), 1u);
  s.api_base_url = " https://pinned.test// ";
  EXPECT_EQ(auth::normalized_gateway_mode(s), "manual");
  EXPECT_EQ(auth::resolve_live_api_base(s, false), "https://pinned.test");
  EXPECT_EQ(global.count("/cdn-cgi/trace"), 1u);
}

TEST_F(GatewayTest, ForcedDomesticUsesTheDomesticAddressWithoutProbing) {
  PersistedAuthState s;
  EXPECT_EQ(auth::resolve_live_api_base(s, true), domestic.url());
  EXPECT_EQ(probes(), 0u);
  ScopedEnv no_cn("TS_CN_API_BASE_URL", " //");
  EXPECT_EQ(auth::cn_api_base_url(), "https://api.tessorin.cn");
}

// The decision table, one row per detection outcome.
TEST_F(GatewayTest, DetectionOutcomes) {
  // A trace that answers without a usable country (XX, T1, no loc line) settles on the global
  // gateway with no health probe. A trace that fails is different: domestic health then decides,
  // so 403 with a healthy domestic server counts as CN. health_probes is the number of health
  // requests the domestic server should see.
  struct Case {
    const char* name;
    int trace_status;
    const char* loc;
    int health_status;
    bool want_domestic;
    const char* label;
    std::optional<std::string> country;
    std::size_t health_probes;
  } cases[] = {
      {"cn reachable", 200, "CN", 200, true, "中国大陆 IP (CN) → 阿里云节点", "CN", 1},
      {"cn down", 200, "CN", 503, false, "中国大陆 IP (CN) → 阿里云维护中，智能备用 Cloudflare", "CN", 1},
      {"overseas lower case", 200, " us", 200, false, "海外/港澳台 IP (US) → Cloudflare 边缘节点", "US", 0},
      {"unknown XX", 200, "XX", 200, false, "全球边缘节点 (Cloudflare)", std::nullopt, 0},
      {"tor T1", 200, "T1", 200, false, "全球边缘节点 (Cloudflare)", std::nullopt, 0},
      {"no loc line", 200, "", 200, false, "全球边缘节点 (Cloudflare)", std::nullopt, 0},
      {"trace blocked, domestic up", 403, "", 200, true, "中国大陆 IP (CN) → 阿里云节点", "CN", 1},
      // Both fail: a second round without proxy, then the global gateway.
      {"nothing answers", 500, "", 500, false, "全球边缘节点 (Cloudflare)", std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With the previous row's entry still cached, this row would reuse that choice and send no
    // probe.
    auth::geo_route_cache_clear();
    global.clear_requests();
    domestic.clear_requests();
    std::string body = std::string("ip=198.51.100.1\n") + (*c.loc ? std::string("loc=") + c.loc + "\r\n" : "");
    global.reply("GET", "/cdn-cgi/trace", c.trace_status, body, "text/plain");
    domestic.reply("GET", "/v1/health", c.health_status, "{}");
    PersistedAuthState s;
    // A stale country shows that detection overwrites the field, also with nothing when no country
    // was found.
    s.last_detected_country = "ZZ";
    std::string want = c.want_domestic ? domestic.url() : global.url();
    EXPECT_EQ(auth::resolve_live_api_base(s, false), want);
    EXPECT_EQ(s.last_resolved_gateway, want);
    EXPECT_EQ(s.last_detected_country, c.country);
    EXPECT_EQ(domestic.count("/v1/health"), c.health_probes);
    auto entry = auth::geo_route_cache_get();
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->region_label, c.label);
    EXPECT_EQ(entry->gateway, want);
  }
}

TEST_F(GatewayTest, CachedChoiceLastsUnder1800Seconds) {
  trace_says("JP");
  PersistedAuthState s;
  auth::resolve_live_api_base(s, false);
  ASSERT_EQ(global.count("/cdn-cgi/trace"), 1u);
  // Moves the cached entry back in time instead of waiting. The limit is exclusive: 1799 seconds
  // still serves the cache, 1800 detects again. The clock runs on after the call, so the 1799 case
  // has just under one second of slack.
  auto age = [&](int seconds) {
    auto e = *auth::geo_route_cache_get();
    e.detected_at = std::chrono::steady_clock::now() - std::chrono::seconds(seconds);
    auth::geo_route_cache_set(e);
  };
  age(1799);
  PersistedAuthState fresh;
  EXPECT_EQ(auth::resolve_live_api_base(fresh, false), global.url());
  EXPECT_EQ(fresh.last_detected_country, "JP");  // copied from the cache
  EXPECT_EQ(global.count("/cdn-cgi/trace"), 1u);
  age(1800);
  auth::resolve_live_api_base(fresh, false);
  EXPECT_EQ(global.count("/cdn-cgi/trace"), 2u);
}

TEST(GatewayTrace, ParsesLocLines) {
  // The key must be exactly loc in lower case, while the value may have blanks, a carriage return
  // or lower-case letters: "loc= us \r" gives US. XX is skipped and the search goes on; T1 and a
  // single letter are not countries.
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"fl=1\nloc=US\n", "US"},
      {"loc= us \r\nip=1", "US"},
      {"  loc=cn", "CN"},
      {"loc=XX\nloc=DE\n", "DE"},  // the first usable line wins
      {"loc=T1", std::nullopt},
      {"loc=U", std::nullopt},
      {"LOC=US", std::nullopt},
      {"location=US", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::parse_cf_trace_loc(c.text), c.want) << c.text;
}

TEST_F(GatewayTest, OtaGatewaysOrder) {
  auto only = auth::ordered_ota_gateways(true);
  // A forced domestic choice has no second entry, so there is no fallback to the global gateway.
  // Without force both are listed, the preferred one first.
  EXPECT_EQ(only.gateways, std::vector<std::string>{domestic.url()});
  EXPECT_TRUE(only.prefer_domestic);

  trace_says("CN");
  domestic.reply("GET", "/v1/health", 200, "{}");
  auto cn = auth::ordered_ota_gateways(false);
  EXPECT_EQ(cn.gateways, (std::vector<std::string>{domestic.url(), global.url()}));
  EXPECT_TRUE(cn.prefer_domestic);

  // The CN result is still cached and would hide the new trace answer.
  auth::geo_route_cache_clear();
  trace_says("US");
  auto us = auth::ordered_ota_gateways(false);
  EXPECT_EQ(us.gateways, (std::vector<std::string>{global.url(), domestic.url()}));
  EXPECT_FALSE(us.prefer_domestic);
  EXPECT_FALSE(std::filesystem::exists(auth::account_state_path()));  // the state is not saved
}

}  // namespace
}  // namespace authtest
