/*
 * Checks the path of a client report from the command table through cleaning into the spool and on
 * to an upload, first in process and then through the headless program. The fake service answers
 * 500 in the tests that count spooled lines or repeated uploads, since a refused batch stays in
 * the spool. Uploads run in the background, so tests poll for them, or wait a fixed time when none
 * is expected.
 */
#include "cases/cases_fixture.h"
#include "lib/maintenance.h"
#include "support/headless_driver.h"
#include "telemetry_fixture.h"

namespace {

using namespace telemetrytest;

// report_client_log through the real command table, on a vault with cases
// of each security level.
class ClientLogTest : public TelemetryTest {
 protected:
  // Holds one case for each security level; SetUp changes two of them directly in the database,
  // and case_saas keeps the level add_case gave it.
  casetest::CaseVault vault;
  void SetUp() override {
    service.reply("POST", "/v1/telemetry/batch", 500, "{}");  // keep what is spooled
    vault.add_case("case_saas");
    vault.add_case("case_local");
    vault.add_case("case_prem");
    vault.exec("UPDATE cases SET security_level = 'local_only' WHERE id = 'case_local'");
    vault.exec("UPDATE cases SET security_level = 'on_premise' WHERE id = 'case_prem'");
  }
  // Each call builds a new AppState and dispatcher over the same vault, so only the vault, the
  // spool and the service's counts carry over between calls.
  lib::Answer report(const Json& payload, bool enabled = true) {
    state::VlmSettings s;
    s.telemetry_enabled = enabled;
    auto app = std::make_shared<state::AppState>(vault.root(), vault.db(), "python3", s);
    lib::Dispatcher d(app, std::make_shared<testsupport::RecordingHandle>(), lib::build_command_table());
    std::optional<lib::Answer> got;
    // The callback writes to a local, and the result is read as soon as dispatch returns. A
    // command that has not answered by then shows up as the error "<no answer>".
    d.dispatch("report_client_log", {{"payload", payload}}, [&](lib::Answer a) { got = std::move(a); });
    return got.value_or(std::unexpected(std::string("<no answer>")));
  }
  // Leaves out error_code and detail_json on purpose: the first test checks that they default to
  // an empty string and an empty object.
  static Json payload(std::optional<std::string> case_id = std::nullopt) {
    Json p = {{"severity", "error"}, {"category", "reader"}, {"event_name", "render_failed"}, {"message", "boom"}};
    if (case_id) p["case_id"] = *case_id;
    return p;
  }
};

TEST_F(ClientLogTest, SpooledUnlessTheCaseKeepsItsDataLocal) {
  struct Case {
    std::optional<std::string> case_id;
    bool spooled;
  };
  // A blank id counts as no case, and an id the vault does not know does not hold a report back.
  // Only the two levels that keep data local do.
  const Case cases[] = {{std::nullopt, true},   {"  ", true},          {"case_saas", true},
                        {"no_such_case", true}, {"case_local", false}, {"case_prem", false}};
  // Both counts run across the whole table: expected goes 1, 2, 3, 4, 4, 4 while sent goes from 1
  // to 6.
  std::size_t expected = 0, sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.case_id.value_or("<none>"));
    auto a = report(payload(c.case_id));
    ASSERT_TRUE(a) << a.error();
    EXPECT_TRUE(a->is_null());
    if (c.spooled) ++expected;
    EXPECT_EQ(lines().size(), expected);
    // An upload starts every time diagnostics are on, spooled or not.
    ++sent;
    EXPECT_TRUE(eventually([&] { return uploads() >= sent; }));
  }
  Json first = Json::parse(lines().at(0));
  EXPECT_EQ(first["error_code"], "");
  EXPECT_EQ(first["detail_json"], Json::object());
  EXPECT_EQ(first["event_name"], "render_failed");
}

TEST_F(ClientLogTest, SwitchedOffRecordsAndSendsNothing) {
  auto a = report(payload("case_saas"), false);
  ASSERT_TRUE(a) << a.error();
  // Nothing signals that an upload did not start, so the test gives a stray one 200 ms to appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(uploads(), 0u);
}

TEST_F(ClientLogTest, UnreadablePayloadIsRefusedAndNothingRecorded) {
  Json no_message = payload();
  no_message.erase("message");
  Json numeric_severity = payload();
  numeric_severity["severity"] = 3;
  // One payload lacks a required field and the other has a field of the wrong type; both must fail
  // with an error that names the argument and the command.
  for (const Json& p : {no_message, numeric_severity}) {
    auto a = report(p);
    ASSERT_FALSE(a);
    EXPECT_NE(a.error().find("invalid args `payload` for command `report_client_log`"), std::string::npos) << a.error();
  }
  Json with_detail = payload();
  with_detail["detail_json"] = {{"token", "t"}, {"route", "/home/u/x.pdf"}};
  with_detail["error_code"] = "E_RENDER";
  // An unknown field is ignored, not refused.
  with_detail["unknown"] = 1;
  ASSERT_TRUE(report(with_detail));
  // One line in total also proves that the two refused payloads left nothing behind.
  ASSERT_EQ(lines().size(), 1u);
  Json e = Json::parse(lines()[0]);
  EXPECT_EQ(e["error_code"], "E_RENDER");
  // The token's value is replaced though it is a single letter, and the path keeps only its
  // extension.
  EXPECT_EQ(e["detail_json"], (Json{{"route", "<LOCAL_PATH.pdf>"}, {"token", "[REDACTED]"}}));
}

TEST_F(TelemetryTest, MaintenanceThreadFlushesOnItsPaceWithCurrentSettings) {
  service.reply("POST", "/v1/telemetry/batch", 500, "{}");  // refused: the event stays and is sent again
  write_spool({line(1)});
  testsupport::TempDir root;
  auto app = std::make_shared<state::AppState>(root.path(), root / "tessorin.db", "python3");
  // The first value is the delay before the first pass, the second the pace after it. The check at
  // 150 ms falls halfway through the first delay.
  auto started = lib::start_maintenance_thread(app, {std::chrono::milliseconds(300), std::chrono::milliseconds(50)});
  ASSERT_TRUE(started);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(uploads(), 0u) << "nothing before the first delay";
  // Three uploads of the one spooled event show that passes repeat and that a refused event is
  // kept.
  EXPECT_TRUE(eventually([&] { return uploads() >= 3; }));

  state::UpdateSettingsPayload off;
  off.telemetry_enabled = false;
  (void)app->update_settings(off);  // the settings file write may fail; the change holds in memory
  // Lets a pass that had already read the old setting finish before the baseline is taken. The 250
  // ms wait after it spans about five passes at the 50 ms pace.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  const std::size_t after_off = uploads();
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(uploads(), after_off) << "the switch is read on every pass";
  (*started)->stop();
}

}  // namespace

namespace {

using namespace telemetrytest;

// The report starts an upload on a detached thread that is still running
// when the program ends; ending must not tear anything down under it.
TEST_F(TelemetryTest, ReportThroughTheRealProgramAndExitWhileItsUploadIsInFlight) {
  // The slow reply keeps the upload open while the program is already ending.
  service.route("POST", "/v1/telemetry/batch", [](const FakeRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return FakeResponse(500, "{}");
  });
  Json p = {{"severity", "warn"}, {"category", "ui"}, {"event_name", "x"}, {"message", "Bearer 0123456789abc"}};
  // The overlap of exit and upload depends on timing, so it is tried several times. Each round has
  // its own root, so its spool can hold only that round's report.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    TempDir root;
    auto run = testsupport::run_headless(root.path(), {{{"cmd", "report_client_log"}, {"args", {{"payload", p}}}}});
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    auto answers = run.answers("report_client_log");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["ok"], true);
    EXPECT_TRUE(answers[0]["answer"].is_null());
    auto spooled = telemetry::read_spool_lines(root / "home/.tessorin/telemetry_spool.jsonl");
    ASSERT_EQ(spooled.size(), 1u) << "no crash record beside the report";
    EXPECT_EQ(Json::parse(spooled[0])["message"], "Bearer [REDACTED]");
  }
}

// A vendor key without the "sk-" prefix and the account's tokens used to
// reach the spool whole. Every key and token the program holds is removed by
// value: keys from the settings file and the account file of an earlier run,
// and keys entered in this one.
TEST_F(TelemetryTest, HeldKeysAndTokensAreRemovedFromReportsByValue) {
  // Both runs share this root, which is how the second run finds the key stored by the first.
  TempDir root;
  const std::string stored_key = "QwErTy7788-stored-vendor", typed_key = "ZxCv5566-typed-vendor";
  const std::string access = "acc.0f1e2d3c4b5a69788", refresh = "rf_9a8b7c6d5e4f3a2b";
  auto profile = [](const std::string& name, const std::string& key) {
    return Json{{"cmd", "upsert_model_profile"},
                {"args", {{"payload", {{"name", name}, {"mode", "byok"}, {"provider", "custom"},
                                       {"base_url", "https://api.vendor.example/v1"}, {"api_key", key},
                                       {"vlm_model", "m"}}}}}};
  };
  auto first = testsupport::run_headless(root.path(), {profile("stored", stored_key)});
  ASSERT_EQ(first.exit_code, 0) << first.stderr_text;
  std::filesystem::create_directories(root / "home/.tessorin");
  // Written between the runs, so the second one finds the tokens on disk at its start.
  std::ofstream(root / "home/.tessorin/account.secret.json")
      << Json{{"access_token", access}, {"refresh_token", refresh}}.dump();

  const std::string all = stored_key + " " + typed_key + " " + access + " " + refresh;
  // The same four values go into three fields, so cleaning the message alone would not pass.
  Json p = {{"severity", "error"}, {"category", "settings"},    {"event_name", "probe_failed"},
            {"error_code", all},   {"message", "HTTP 401: " + all}, {"detail_json", {{"reply", all}}}};
  auto run = testsupport::run_headless(
      root.path(), {profile("typed", typed_key), {{"cmd", "report_client_log"}, {"args", {{"payload", p}}}}});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  const std::string spool = testsupport::read_file(root / "home/.tessorin/telemetry_spool.jsonl");
  // Searches the raw spool text, which covers every field of the record.
  for (const auto& secret : {stored_key, typed_key, access, refresh})
    EXPECT_EQ(spool.find(secret), std::string::npos) << secret << " in " << spool;
  Json e = Json::parse(spool);
  // Four values joined by spaces leave four separate marks, and the text around them survives.
  EXPECT_EQ(e["message"], "HTTP 401: [REDACTED] [REDACTED] [REDACTED] [REDACTED]");
}

}  // namespace
