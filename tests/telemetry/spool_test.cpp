#include <regex>

#include "auth/account_state.h"
#include "telemetry/event.h"
#include "telemetry_fixture.h"

namespace {

using namespace telemetrytest;
using telemetry::enqueue_diagnostic_event;
using telemetry::flush_spool_once;
using telemetry::make_event;

TEST(UtcIso, FormsAndTheEpochFloor) {
  EXPECT_EQ(telemetry::utc_iso_from_unix(-5), "1970-01-01T00:00:00Z");
  EXPECT_EQ(telemetry::utc_iso_from_unix(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(telemetry::utc_iso_from_unix(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(telemetry::utc_iso_from_unix(1709251199), "2024-02-29T23:59:59Z");
  EXPECT_EQ(telemetry::utc_iso_from_unix(4102444799), "2099-12-31T23:59:59Z");
  EXPECT_TRUE(std::regex_match(telemetry::utc_iso_now(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

TEST(FileExt, Normalised) {
  EXPECT_EQ(telemetry::normalize_file_ext(" .PDF"), "pdf");
  EXPECT_EQ(telemetry::normalize_file_ext(".tar.gz"), "targz");
  EXPECT_EQ(telemetry::normalize_file_ext("abcdefghijklmno"), "abcdefghij");
  EXPECT_EQ(telemetry::normalize_file_ext("..d-o_c\u00e9x"), "docx");
  EXPECT_EQ(telemetry::normalize_file_ext(""), "");
}

TEST_F(TelemetryTest, LevelAndSwitchRulesDecideWhatIsRecorded) {
  struct Case {
    bool enabled;
    std::optional<std::string> level;
    bool recorded;
  };
  const Case cases[] = {
      {false, std::nullopt, false},  {false, "saas", false},     {true, " Local_Only ", false},
      {true, "ON_PREMISE", false},   {true, "\ton_premise", false}, {true, std::nullopt, true},
      {true, "saas", true},          {true, "byok", true},       {true, "local", true},
  };
  std::size_t expected = 0;
  for (const auto& c : cases) {
    enqueue_diagnostic_event(c.enabled, c.level, make_event("error", "t", "e", "", "m", Json::object()));
    if (c.recorded) ++expected;
    EXPECT_EQ(lines().size(), expected) << c.enabled << " " << c.level.value_or("<none>");
  }
}

TEST_F(TelemetryTest, RecordedEventIsCleanedAndWrittenInFieldOrder) {
  auto e = make_event("error", "import", "item_failed", "E1", "failed on '/home/ann/a.pdf' with sk-abcdefghij",
                      Json{{"api_key", "k"}, {"path", "/tmp/x/y.txt"}});
  e.file_ext = " .PDF";
  e.page_count = 3;
  e.duration_ms = 1500;
  e.client_ts = "2024-05-01T10:00:00Z";
  enqueue_diagnostic_event(true, std::nullopt, e);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0],
            R"({"severity":"error","category":"import","event_name":"item_failed","error_code":"E1",)"
            R"("compute_mode":"","provider":"","model":"","file_ext":"pdf","page_count":3,"duration_ms":1500,)"
            R"("input_tokens":null,"output_tokens":null,"message":"failed on '<LOCAL_PATH.pdf>' with [REDACTED_API_KEY]",)"
            R"("detail_json":{"api_key":"[REDACTED]","path":"<LOCAL_PATH.txt>"},"client_ts":"2024-05-01T10:00:00Z"})");

  auto blank_ts = make_event("info", "t", "e", "", std::string(1005, 'a'), Json::object());
  blank_ts.client_ts.clear();
  enqueue_diagnostic_event(true, "saas", blank_ts);
  auto second = Json::parse(lines().at(1));
  EXPECT_FALSE(second["client_ts"].get<std::string>().empty());
  EXPECT_EQ(second["message"], std::string(1000, 'a') + "…");
}

TEST_F(TelemetryTest, SpoolKeepsTheNewest200Lines) {
  std::vector<std::string> old;
  old.push_back("");
  for (int i = 0; i < 200; ++i) old.push_back(line(i) + (i == 5 ? "\r" : ""));
  old.push_back("   ");
  write_spool(old);
  telemetry::append_to_spool_path(spool(), make_event("e", "t", "ev200", "", "m", Json::object()));
  auto got = lines();
  ASSERT_EQ(got.size(), 200u);
  EXPECT_EQ(got.front(), line(1));
  EXPECT_EQ(Json::parse(got.back())["event_name"], "ev200");
  EXPECT_EQ(got[4], line(5)) << "carriage return dropped";
  // Rewritten without blank lines, each line ended by a line feed.
  const std::string text = spool_text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 200);
}

TEST_F(TelemetryTest, AcceptedUploadRemovesExactlyTheSentLines) {
  std::vector<std::string> spooled;
  for (int i = 0; i < 30; ++i) spooled.push_back(line(i));
  write_spool(spooled);
  service.route("POST", "/v1/telemetry/batch", [&](const FakeRequest&) {
    // An event recorded while the request is on its way survives.
    telemetry::append_to_spool_path(spool(), make_event("error", "test", "ev99", "", "m", Json::object()));
    return FakeResponse(200, "{}");
  });
  flush_spool_once(true, false);

  auto reqs = service.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "");
  EXPECT_EQ(reqs[0].header("User-Agent"), "Tessorin-Desktop/" TESSORIN_VERSION);
  auto body = Json::parse(reqs[0].body);
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"app_version", "device_fingerprint_hash", "events", "os_platform",
                                            "os_version"}));
  EXPECT_EQ(body["app_version"], TESSORIN_VERSION);
  EXPECT_EQ(body["device_fingerprint_hash"].get<std::string>().size(), 64u);
  ASSERT_EQ(body["events"].size(), 25u);
  EXPECT_EQ(body["events"][0]["event_name"], "ev0");
  EXPECT_EQ(body["events"][24]["event_name"], "ev24");

  auto left = lines();
  ASSERT_EQ(left.size(), 6u);
  EXPECT_EQ(left.front(), line(25));
  EXPECT_EQ(Json::parse(left.back())["event_name"], "ev99");
}

TEST_F(TelemetryTest, RefusedOrUnansweredUploadKeepsTheSpool) {
  write_spool({line(1), line(2)});
  const std::string before = spool_text();
  service.reply("POST", "/v1/telemetry/batch", 500, "{}");
  flush_spool_once(true, false);
  EXPECT_EQ(uploads(), 1u);
  EXPECT_EQ(spool_text(), before);

  ScopedEnv closed("TS_API_BASE_URL", "http://127.0.0.1:" + std::to_string(testsupport::closed_loopback_port()));
  flush_spool_once(true, false);
  EXPECT_EQ(spool_text(), before);
}

TEST_F(TelemetryTest, SwitchedOffOrEmptySpoolSendsNothing) {
  service.reply("POST", "/v1/telemetry/batch", 200, "{}");
  flush_spool_once(true, false);  // no spool file
  write_spool({line(1)});
  flush_spool_once(false, false);
  telemetry::trigger_flush_async(false, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(uploads(), 0u);
  EXPECT_EQ(lines().size(), 1u);

  telemetry::trigger_flush_async(true, false);
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(spool()); })) << "accepted, so emptied and removed";
  EXPECT_EQ(uploads(), 1u);
}

TEST_F(TelemetryTest, SessionTokenTravelsAsBearer) {
  auth::PersistedAuthState state;
  state.access_token = "acc-123";
  ASSERT_TRUE(auth::save_persisted_state(state));
  write_spool({line(1)});
  service.reply("POST", "/v1/telemetry/batch", 202, "");
  flush_spool_once(true, true);
  ASSERT_EQ(uploads(), 1u);
  EXPECT_EQ(service.requests()[0].header("Authorization"), "Bearer acc-123");
  EXPECT_TRUE(lines().empty());
}

TEST_F(TelemetryTest, UnreadableLinesAreDroppedWithTheirBatchOnly) {
  service.reply("POST", "/v1/telemetry/batch", 200, "{}");
  // A batch of nothing but garbage: those 25 lines go, unsent; the rest stays.
  std::vector<std::string> spooled;
  for (int i = 0; i < 25; ++i) spooled.push_back("not json " + std::to_string(i));
  spooled.push_back(line(1));
  spooled.push_back(line(2));
  write_spool(spooled);
  flush_spool_once(true, false);
  EXPECT_EQ(uploads(), 0u);
  EXPECT_EQ(lines(), (std::vector<std::string>{line(1), line(2)}));

  // Garbage among readable lines is left out of the upload and removed with it.
  write_spool({"{broken", line(3), "[1,", line(4)});
  flush_spool_once(true, false);
  ASSERT_EQ(uploads(), 1u);
  EXPECT_EQ(Json::parse(service.requests()[0].body)["events"].size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(spool()));
}

}  // namespace
