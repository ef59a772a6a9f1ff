// Endpoint addresses whose host clients read differently, through the real
// program.
#include <gtest/gtest.h>

#include <fstream>

#include "import/import_fixture.h"
#include "support/headless_driver.h"

namespace {

using util::Json;

Json call(const std::string& cmd, Json args) { return {{"cmd", cmd}, {"args", std::move(args)}}; }

// "http://10.0.0.1\@evil.example/v1" was judged private although libcurl and
// Python send its requests to evil.example. Every place that takes an
// endpoint address refuses it as invalid, so the class judged is always that
// of the host the request reaches; a profile stored with it by an older
// version is refused when a case resolves it.
TEST(AmbiguousAddress, RefusedWhereverAnEndpointAddressIsTaken) {
  importtest::EngineRoot e;
  // At this level a private-network address can be admitted, so the refusal expected from the
  // import has to come from the address being invalid.
  e.exec("UPDATE cases SET security_level = 'on_premise' WHERE id = 'c1'");
  const std::string bad = "http://10.0.0.1\\@evil.example/v1";
  const std::string nul_host = std::string("http://127.0.0.1") + '\0' + ".evil.example/v1";
  const std::string gateway = "https://10.0.0.1\\@evil.example";
  const auto settings_file = e.root() / ".deepseek.secret.json";
  // Written straight to disk, since the commands below refuse this address and could not store it.
  // The temporary stream closes at the end of the statement, so the next read sees the complete
  // file.
  std::ofstream(settings_file) << Json{{"active_profile_id", "prof_old"},
                                       {"profiles",
                                        {{{"id", "prof_old"}, {"name", "old"}, {"mode", "on_premise"},
                                          {"provider", "custom"}, {"base_url", bad}, {"api_key", ""},
                                          {"vlm_model", "m"}, {"requires_api_key", false}}}}}
                                      .dump();
  const std::string stored = testsupport::read_file(settings_file);
  const auto scan = e.write("scan.png", testsupport::read_file(importtest::fixture("import/scan.png")));
  // The padded address must be refused with the unpadded one in the message, so trimming comes
  // before the check and does not hide it.
  const Json profile = {{"name", "n"}, {"mode", "on_premise"}, {"provider", "custom"}, {"base_url", " " + bad + " "},
                        {"vlm_model", "m"}};

  // get_settings comes last so that its answer shows the state left after all the refusals.
  auto run = testsupport::run_headless(
      e.root(),
      {call("start_batch_import", {{"req", {{"case_id", "c1"}, {"items", {{{"pdf_path", scan.string()}}}}}}}),
       call("update_settings", {{"payload", {{"base_url", bad}}}}),
       call("update_settings", {{"payload", {{"asr_base_url", nul_host}}}}),
       call("upsert_model_profile", {{"payload", profile}}),
       call("test_model_profile", {{"req", {{"base_url", bad}, {"vlm_model", "m"}, {"profile_id", "prof_old"}}}}),
       call("discover_local_models", {{"customBaseUrl", bad}, {"profileId", "prof_old"}}),
       call("auth_set_api_base_url", {{"url", gateway}}),
       call("auth_send_otp", {{"email", "a@b.c"}, {"apiBaseUrl", gateway}}),
       call("get_settings", Json::object())});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

  const std::pair<const char*, std::string> refused[] = {
      {"start_batch_import", bad}, {"upsert_model_profile", bad}, {"test_model_profile", bad},
      {"discover_local_models", bad}, {"auth_set_api_base_url", gateway}, {"auth_send_otp", gateway}};
  for (const auto& [cmd, url] : refused) {
    auto answers = run.answers(cmd);
    ASSERT_EQ(answers.size(), 1u) << cmd;
    EXPECT_EQ(answers[0]["ok"], false) << cmd;
    EXPECT_EQ(answers[0]["answer"], "模型接口地址无效: " + url) << cmd;
  }
  // This command was called twice, so it stays out of the table above, which expects one answer
  // for each command. The answers are read in call order: bad first, then nul_host.
  auto updates = run.answers("update_settings");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0]["answer"], "模型接口地址无效: " + bad);
  EXPECT_EQ(updates[1]["answer"], "模型接口地址无效: " + nul_host);

  EXPECT_EQ(testsupport::read_file(settings_file), stored) << "nothing refused was stored";
  auto shown = run.answers("get_settings").at(0)["answer"];
  ASSERT_EQ(shown["profiles"][0]["id"], "prof_old");
  // The old profile is still listed, but its scope reads invalid instead of a private or public
  // class.
  EXPECT_EQ(shown["profiles"][0]["network_scope"], "invalid");
  // The import must be refused before it registers the scan: no row may remain.
  EXPECT_EQ(e.count("SELECT COUNT(*) FROM raw_files"), 0);
}

}  // namespace
