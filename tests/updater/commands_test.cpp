/*
 * Drives the two update commands through the dispatcher and its command table, against fake
 * gateways, and checks the answer a caller gets. `call` turns the dispatcher's callback into a
 * plain return value, so that a test reads as a sequence of questions. The commands take no
 * configuration from the test, which means that a manifest signed by a test key is refused on both
 * paths.
 */
#include <gtest/gtest.h>

#include <future>

#include "auth/gateway.h"
#include "lib/commands.h"
#include "lib/dispatcher.h"
#include "support/fake_http.h"
#include "support/recording_handle.h"
#include "support/temp_dir.h"
#include "updater_fixture.h"

namespace {

using testsupport::FakeHttpServer;
using testsupport::ScopedEnv;

class UpdateCommands : public ::testing::Test {
 protected:
  testsupport::TempDir root;
  FakeHttpServer live, domestic;
  ScopedEnv home{"HOME", (root / "home").string()};
  ScopedEnv api{"TS_API_BASE_URL", live.url()};
  ScopedEnv cn{"TS_CN_API_BASE_URL", domestic.url()};
  ScopedEnv p1{"http_proxy", std::nullopt}, p2{"all_proxy", std::nullopt};
  std::shared_ptr<state::AppState> app =
      std::make_shared<state::AppState>(root.path(), root / "out/vault/tessorin.db", "python3");
  std::shared_ptr<testsupport::RecordingHandle> handle = std::make_shared<testsupport::RecordingHandle>();
  // Built last because it takes the application state and the handle, which must exist by then.
  lib::Dispatcher dispatcher{app, handle, lib::build_command_table()};

  void SetUp() override {
    auth::set_global_gateway_for_tests("http://127.0.0.1:" + std::to_string(testsupport::closed_loopback_port()));
  }

  // The callback may run on another thread, so the answer comes back through a promise and the
  // call blocks until it is set. The lambda refers to the local promise, which stays alive because
  // get() returns only after the answer is there.
  lib::Answer call(const std::string& name, const util::Json& args = util::Json::object()) {
    std::promise<lib::Answer> answer;
    EXPECT_TRUE(dispatcher.dispatch(name, args, [&](lib::Answer a) { answer.set_value(std::move(a)); }));
    return answer.get_future().get();
  }
};

TEST_F(UpdateCommands, CheckAnswersTheResultRecordOrTheMessage) {
  live.reply("GET", "/v1/releases/latest", 404, "{}");
  auto none = call("check_app_update");
  ASSERT_TRUE(none.has_value()) << none.error();
  std::vector<std::string> keys;
  for (auto it = none->begin(); it != none->end(); ++it) keys.push_back(it.key());
  // The order of the keys is compared too, and latest_version is present as null even when there
  // is no release.
  EXPECT_EQ(keys, (std::vector<std::string>{"current_version", "latest_version", "update_available", "force_update",
                                            "release_notes", "dmg_size_bytes", "published_at", "gateway_used",
                                            "prefer_cn_mirrors", "manifest", "checked_at"}));
  EXPECT_EQ((*none)["latest_version"], nullptr);
  EXPECT_EQ((*none)["gateway_used"], live.url());

  // The commands trust the build's key only.
  updatertest::TestSigner signer;
  auto m = updatertest::sign_payload(signer, updatertest::payload_json("9.0.0", {"https://dl.example.com/a"},
                                                                       std::string(64, 'a')));
  live.reply("GET", "/v1/releases/latest", 200,
             util::dump_compact(util::Json{{"has_release", true}, {"manifest", util::Json::parse(m.to_json().dump())}}));
  EXPECT_EQ(call("check_app_update").error(), "更新清单 Ed25519 官方数字签名校验未通过，已拒绝不安全更新");
}

TEST_F(UpdateCommands, StartRefusesAMissingOrUntrustedManifestWithoutAnEvent) {
  auto missing = call("start_app_update");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("manifest"), std::string::npos) << missing.error();
  updatertest::TestSigner signer;
  auto m = updatertest::sign_payload(signer, updatertest::payload_json("9.0.0", {"https://dl.example.com/a"},
                                                                       std::string(64, 'a')));
  EXPECT_EQ(call("start_app_update", {{"manifest", util::Json::parse(m.to_json().dump())}}).error(),
            "更新清单 Ed25519 官方数字签名校验未通过，已拒绝不安全更新");
  // Refusals come back as the answer of the command alone: no progress event is emitted for an
  // update that never began.
  EXPECT_TRUE(handle->events.empty());
}

}  // namespace
