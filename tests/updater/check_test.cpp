/*
 * Runs the release check against loopback gateways and pins down what it reports and which gateway
 * it asks. The fixture points the live and domestic gateways at fake servers and the global one at
 * a closed port, where a connection fails. Tests script the answers, call check_for_update and
 * compare the result record, the error text and the servers' request counts. The first argument of
 * the check is the residency lock; the configuration carries the key that manifests are verified
 * with.
 */
#include <gtest/gtest.h>

#include "auth/gateway.h"
#include "support/fake_http.h"
#include "support/temp_dir.h"
#include "updater/check.h"
#include "updater_fixture.h"

namespace {

using testsupport::FakeHttpServer;
using testsupport::FakeResponse;
using testsupport::ScopedEnv;
using updatertest::TestSigner;

const std::string kPath = "/v1/releases/latest";
const std::string kSha(64, 'c');

std::string closed_url() { return "http://127.0.0.1:" + std::to_string(testsupport::closed_loopback_port()); }

// Two fake gateways: the live one (TS_API_BASE_URL) and the domestic one;
// the built-in global gateway is a closed loopback port.
class ReleaseCheck : public ::testing::Test {
 protected:
  // Members are built in this order, and later ones read earlier ones: the environment entries
  // need the servers' URLs and `dir`, and `config` needs the signer and `dir`.
  TestSigner signer;
  testsupport::TempDir dir;
  FakeHttpServer live, domestic;
  ScopedEnv home{"HOME", dir.path().string()};
  ScopedEnv api{"TS_API_BASE_URL", live.url()};
  ScopedEnv cn{"TS_CN_API_BASE_URL", domestic.url()};
  ScopedEnv p1{"http_proxy", std::nullopt}, p2{"https_proxy", std::nullopt}, p3{"all_proxy", std::nullopt},
      p4{"HTTPS_PROXY", std::nullopt}, p5{"ALL_PROXY", std::nullopt};
  updater::UpdateConfig config = updatertest::test_config(signer, dir.path());

  // The gateway override and the route cache belong to the process, not to the fixture, so both
  // are put into a known state before each test.
  void SetUp() override {
    auth::set_global_gateway_for_tests(closed_url());
    auth::geo_route_cache_clear();
  }

  // The manifest goes through text to become the plain util::Json of the outer object. The signed
  // payload travels as a Base64 string inside it, so this round trip cannot change the signed
  // bytes.
  std::string release_body(const util::Json& payload) {
    return util::dump_compact(util::Json{{"has_release", true},
                                         {"manifest", util::Json::parse(updatertest::sign_payload(signer, payload).to_json().dump())}});
  }
};

TEST_F(ReleaseCheck, SignedNewerReleaseIsOfferedWithItsManifest) {
  auto payload = updatertest::payload_json("0.7.0", {"https://dl.example.com/a"}, kSha, 1234);
  // The minimum of 0.6.9 lies above the running version, which is at least 0.6.6 and below 0.6.7
  // by the cases of the next test; that is what makes this update a forced one.
  payload["min_supported_version"] = "0.6.9";
  live.reply("GET", kPath, 200, release_body(payload));
  auto r = updater::check_for_update(false, config);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->current_version, auth::kAppVersion);
  EXPECT_EQ(r->latest_version, "0.7.0");
  EXPECT_TRUE(r->update_available);
  EXPECT_TRUE(r->force_update);
  EXPECT_EQ(r->dmg_size_bytes, 1234u);
  EXPECT_EQ(r->published_at, 1760000000);
  EXPECT_EQ(r->gateway_used, live.url());
  ASSERT_TRUE(r->manifest.has_value());
  EXPECT_TRUE(updater::verify_release_manifest(*r->manifest, config).has_value());
  EXPECT_NEAR(static_cast<double>(r->checked_at), static_cast<double>(updater::now_epoch()), 5);
  auto req = live.requests().at(0);
  EXPECT_EQ(req.query.at("platform"), auth::kPlatformTag);
  EXPECT_EQ(req.query.at("current_version"), auth::kAppVersion);
  EXPECT_EQ(req.header("authorization"), "");
  EXPECT_EQ(domestic.count(kPath), 0u);
  EXPECT_EQ(r->to_json().begin().key(), "current_version");
}

TEST_F(ReleaseCheck, SameOrOlderReleaseOrMissingMinimumNeverOffersOrForces) {
  struct Case { std::string version; std::optional<std::string> min; };
  // A minimum alone forces nothing: 0.6.6 is not newer, so even a minimum of 9.0.0 is ignored.
  // 0.6.7 is newer and offered, but without a minimum it stays optional.
  const Case cases[] = {{"0.6.6", "9.0.0"}, {"0.6.5", std::nullopt}, {"0.6.7", std::nullopt}};
  for (const auto& c : cases) {
    auto payload = updatertest::payload_json(c.version, {"https://dl.example.com/a"}, kSha);
    if (c.min) payload["min_supported_version"] = *c.min;
    live.reply("GET", kPath, 200, release_body(payload));
    auto r = updater::check_for_update(false, config);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->latest_version, c.version);
    EXPECT_EQ(r->update_available, c.version == "0.6.7") << c.version;
    EXPECT_FALSE(r->force_update) << c.version;
    EXPECT_EQ(r->manifest.has_value(), r->update_available) << c.version;
  }
}

TEST_F(ReleaseCheck, GatewayAnswersDecideWhetherTheNextGatewayIsAsked) {
  struct Case {
    const char* name;
    FakeResponse live_answer;
    bool domestic_asked;
    std::string want_error;  // empty: a no-release result from `live`
  };
  // A gateway that gives a readable answer ends the search, even when the outcome is an error, so
  // no row expects the domestic server to be asked. The number 1 and the text "true" are not the
  // JSON value true, and both read as no release.
  const Case cases[] = {
      {"404 is no release", FakeResponse(404, "{}"), false, ""},
      {"has_release 1", FakeResponse(200, R"({"has_release":1,"manifest":{}})"), false, ""},
      {"has_release text", FakeResponse(200, R"({"has_release":"true"})"), false, ""},
      {"no manifest", FakeResponse(200, R"({"has_release":true})"), false, "更新响应缺少签名清单 (manifest)"},
      {"unreadable manifest", FakeResponse(200, R"({"has_release":true,"manifest":{"alg":"Ed25519"}})"), false,
       "解析签名清单失败: missing field `payload_b64`"},
  };
  for (const auto& c : cases) {
    live.route("GET", kPath, [&](const auto&) { return c.live_answer; });
    domestic.clear_requests();
    auto r = updater::check_for_update(false, config);
    EXPECT_EQ(domestic.count(kPath) > 0, c.domestic_asked) << c.name;
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      EXPECT_EQ(r->latest_version, std::nullopt) << c.name;
      EXPECT_EQ(r->gateway_used, live.url()) << c.name;
      EXPECT_FALSE(r->update_available);
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), c.want_error) << c.name;
    }
  }
}

TEST_F(ReleaseCheck, FailingGatewaysPassToTheNextAndTheLastFailureIsReported) {
  live.reply("GET", kPath, 500, "oops");
  domestic.reply("GET", kPath, 200, release_body(updatertest::payload_json("0.8.0", {"https://dl.example.com/a"}, kSha)));
  auto r = updater::check_for_update(false, config);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->gateway_used, domestic.url());
  EXPECT_EQ(r->latest_version, "0.8.0");

  // All three gateways now fail in different ways: a 200 that is not JSON, a 2 MiB body against
  // the 1 MiB limit, and the closed port. The message is that of the global gateway, the last one
  // asked.
  live.reply("GET", kPath, 200, "<html>not json</html>", "text/html");
  domestic.route("GET", kPath, [](const auto&) { return FakeResponse(200, std::string(2u << 20, ' ')); });
  auto all_fail = updater::check_for_update(false, config);
  ASSERT_FALSE(all_fail.has_value());
  EXPECT_TRUE(all_fail.error().starts_with("连接更新网关失败 (http://127.0.0.1:")) << all_fail.error();

  // With the global gateway as the last one answering 503, its status is the message.
  FakeHttpServer global;
  global.reply("GET", kPath, 503, "busy");
  auth::set_global_gateway_for_tests(global.url());
  auto last = updater::check_for_update(false, config);
  // The override outlives the local server, so it must leave that server's address before the test
  // ends.
  auth::set_global_gateway_for_tests(closed_url());
  EXPECT_EQ(last.error(), "更新网关响应异常 (" + global.url() + "): HTTP 503 Service Unavailable");
}

TEST_F(ReleaseCheck, ResidencyLockAsksTheDomesticGatewayOnly) {
  live.reply("GET", kPath, 200, release_body(updatertest::payload_json("0.9.0", {"https://dl.example.com/a"}, kSha)));
  domestic.reply("GET", kPath, 404, "{}");
  auto r = updater::check_for_update(true, config);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->gateway_used, domestic.url());
  EXPECT_TRUE(r->prefer_cn_mirrors);
  EXPECT_EQ(live.count(kPath), 0u);

  // One byte above the limit, 1048577 in all, is enough to be refused. A 404 is settled by its
  // status, so the 3 MiB body further down does no harm.
  domestic.route("GET", kPath, [](const auto&) { return FakeResponse(200, std::string((1u << 20) + 1, ' ')); });
  EXPECT_EQ(updater::check_for_update(true, config).error(),
            "解析更新网关响应失败 (" + domestic.url() + "): 响应超过 1 MiB 上限");
  domestic.route("GET", kPath, [](const auto&) { return FakeResponse(404, std::string(3u << 20, ' ')); });
  EXPECT_TRUE(updater::check_for_update(true, config).has_value()) << "a long 404 is still no release";
}

TEST_F(ReleaseCheck, BuiltInConfigurationRefusesATestKeyManifest) {
  live.reply("GET", kPath, 200, release_body(updatertest::payload_json("0.9.0", {"https://dl.example.com/a"}, kSha)));
  // The built-in key did not sign this manifest. The refusal is itself the reported error and is
  // not treated as a failed gateway, which would have sent the check on to the next one.
  auto r = updater::check_for_update(false, updater::UpdateConfig::built_in());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "更新清单 Ed25519 官方数字签名校验未通过，已拒绝不安全更新");
}

}  // namespace
