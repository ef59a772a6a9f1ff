// Shared set-up of the account tests: a temporary home folder, the two
// gateways served by fake services on loopback, no proxies, an empty gateway
// cache. Nothing here can reach an address other than 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include "auth/account_state.h"
#include "auth/gateway.h"
#include "support/fake_http.h"
#include "support/temp_dir.h"
#include "util/crypto.h"
#include "util/json.h"

namespace authtest {

using testsupport::FakeHttpServer;
using testsupport::FakeRequest;
using testsupport::FakeResponse;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// A JWT whose payload is `payload_json` (header and signature are dummies).
inline std::string make_jwt_payload(const std::string& payload_json) {
  std::string b64 = util::base64_encode(payload_json);
  for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "eyJhbGciOiJIUzI1NiJ9." + b64 + ".c2ln";
}
inline std::string make_jwt(std::int64_t exp) { return make_jwt_payload(R"({"exp":)" + std::to_string(exp) + "}"); }
inline std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline std::string closed_url() { return "http://127.0.0.1:" + std::to_string(testsupport::closed_loopback_port()); }

// An accepted session reply.
inline std::string session_reply(const std::string& access, const std::string& refresh) {
  return util::dump_compact(util::Json{{"ok", true},
                                       {"message", "ok"},
                                       {"session", {{"access_token", access}, {"refresh_token", refresh}}}});
}

class AuthTest : public ::testing::Test {
 protected:
  TempDir home;
  FakeHttpServer global;    // the built-in global gateway
  FakeHttpServer domestic;  // TS_CN_API_BASE_URL
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv api_env{"TS_API_BASE_URL", std::nullopt};
  ScopedEnv cn_env{"TS_CN_API_BASE_URL", domestic.url()};
  ScopedEnv p1{"http_proxy", std::nullopt}, p2{"https_proxy", std::nullopt}, p3{"all_proxy", std::nullopt},
      p4{"HTTPS_PROXY", std::nullopt}, p5{"ALL_PROXY", std::nullopt}, p6{"no_proxy", std::nullopt},
      p7{"NO_PROXY", std::nullopt};

  void SetUp() override {
    auth::set_global_gateway_for_tests(global.url());
    auth::geo_route_cache_clear();
  }
  void TearDown() override {
    // Never leave the real address in place for a later test.
    auth::set_global_gateway_for_tests(closed_url());
    auth::geo_route_cache_clear();
  }

  static void save(const auth::PersistedAuthState& s) { ASSERT_TRUE(auth::save_persisted_state(s).has_value()); }
  static auth::PersistedAuthState load() { return auth::load_persisted_state(); }

  // A trace answer naming `loc` (or no loc line when empty).
  void trace_says(const std::string& loc) {
    std::string body = "fl=1\nh=example\nip=203.0.113.9\n" + (loc.empty() ? "" : "loc=" + loc + "\n") + "tls=TLSv1.3\n";
    global.reply("GET", "/cdn-cgi/trace", 200, body, "text/plain");
  }
};

}  // namespace authtest
