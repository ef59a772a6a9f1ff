// Keys echoed back by a model endpoint or an engine, as they are or encoded,
// never leave the import: not in its events, its run folder or the
// diagnostics spool.
#include <gtest/gtest.h>

#include "import/batch_rig.h"
#include "support/fake_http.h"
#include "support/secret_echo.h"

namespace {

using namespace importtest;
using testsupport::encoded_echo;
using testsupport::kSlashKey;
using testsupport::reveals;

// A model key without the "sk-" prefix, so no pattern rule can catch it.
const std::string kKey = "QwErTy7788zxcvBNM55vendor";

// Makes the endpoint at `base_url` (with `key`) the active one for case c1,
// whose level keeps its diagnostics.
void use_endpoint(BatchRig& rig, const std::string& base_url, const std::string& key = kKey) {
  state::UpsertProfilePayload p;
  p.name = "vendor";
  p.mode = "byok";
  p.provider = "custom";
  p.base_url = base_url;
  p.api_key = key;
  p.vlm_model = "vision-1";
  p.activate = true;
  auto r = rig.app().upsert_model_profile(p);
  ASSERT_TRUE(r) << r.error();
  rig.e.exec("UPDATE cases SET security_level = 'byok' WHERE id = 'c1'");
}

fs::path inbox_scan(BatchRig& rig) {
  return rig.e.write("scan.png", testsupport::read_file(fixture("import/scan.png")));
}

std::string every_file_under(const fs::path& dir) {
  std::string all;
  for (const auto& f : fs::recursive_directory_iterator(dir))
    if (f.is_regular_file()) all += testsupport::read_file(f.path());
  return all;
}

std::string events_text(BatchRig& rig, const std::string& job) {
  std::string all;
  for (const auto& ev : rig.events(job)) all += ev.dump() + "\n";
  return all;
}

// Imports a scan through a vision endpoint (with `key`) that answers HTTP 500
// with a message ending in `echo`; neither the events (one of which shows
// `shown`), nor the run folder, nor the spool show the key in any form.
void expect_echo_masked(const std::string& key, const std::string& echo, const std::string& shown) {
  ASSERT_TRUE(reveals(echo, key)) << "the check sees the key in the echo";
  BatchRig rig;
  testsupport::FakeHttpServer vision;
  vision.route("POST", "/v1/chat/completions", [&](const testsupport::FakeRequest&) {
    return testsupport::FakeResponse(500, util::Json{{"error", {{"message", "upstream refused " + echo}}}}.dump());
  });
  use_endpoint(rig, vision.url() + "/v1", key);
  const std::string job = rig.start({inbox_scan(rig)});
  auto final = rig.wait_final(job);
  EXPECT_EQ(final["message"], "批量任务结束：成功 0 / 1 份，失败 1 份。");
  ASSERT_GE(vision.count("/v1/chat/completions"), 1u);
  EXPECT_EQ(vision.requests()[0].header("Authorization"), "Bearer " + key) << "the endpoint really got the key";

  const std::string events = events_text(rig, job);
  EXPECT_FALSE(reveals(events, key)) << events;
  EXPECT_NE(events.find(shown), std::string::npos) << "the retry reason is kept, masked: " << events;
  const std::string report = testsupport::read_file(rig.e.runs() / "scan" / "qa_report.json");
  EXPECT_NE(report.find("[REDACTED]"), std::string::npos) << report;
  EXPECT_FALSE(reveals(report, key)) << report;
  EXPECT_FALSE(reveals(every_file_under(rig.e.runs()), key)) << report;
  const auto spool = rig.spooled();
  ASSERT_FALSE(spool.empty());
  EXPECT_EQ(spool[0]["event_name"], "transcribe_failed");
  for (const auto& line : spool) EXPECT_FALSE(reveals(line.dump(), key)) << line.dump();
}

// A vision endpoint answering HTTP 500 with the key it was sent put the whole
// key into telemetry_spool.jsonl, the run's qa_report.json and the events;
// echoed JSON-escaped ("\/"), percent-encoded or in Base64, it reached the
// events and qa_report.json (written by the engine) whole.
TEST(ImportSecrets, KeyEchoedByAFailingVisionEndpointReachesNoEventFileOrSpool) {
  struct Case {
    std::string key, echo, shown;
  } cases[] = {{kKey, "Bearer " + kKey, "upstream refused Bearer [REDACTED]"},
               {kSlashKey, encoded_echo(kSlashKey), "upstream refused key [REDACTED]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    expect_echo_masked(c.key, c.echo, c.shown);
  }
}

// The key echoed with only its "/" percent-encoded, as some HTTP libraries
// write paths, reached four import-progress events and qa_report.json: no
// list of encoded forms had that one.
TEST(ImportSecrets, KeyEchoedWithOnlyItsSlashesPercentEncodedReachesNoEventOrReport) {
  expect_echo_masked(kSlashKey, "at /v1/keys/Ab3%2FKq9+Zt6Wm2%2FRp8Ln4=", "upstream refused at /v1/keys/[REDACTED]");
}

// A key echoed in forms whose readers read it as the key reached the events,
// qa_report.json and the spool whole: HTML references with leading zeros or
// without ";", "\x" and "\U" escapes, five levels of percent-encoding, a
// line break and indentation or a zero-width character inside, a "+" sent
// as a space.
TEST(ImportSecrets, KeyEchoedInFormsItsReadersReadReachesNoEventFileOrSpool) {
  for (const auto& form : testsupport::echoes_read_as_the_key(kSlashKey)) {
    SCOPED_TRACE(form);
    expect_echo_masked(kSlashKey, form, "upstream refused [REDACTED]");
  }
}

// An engine that echoes its key unmasked (an older or a broken runner), as
// it is or encoded, still cannot put it into an event or a diagnostic: the
// application masks the keys of the configuration it handed over in
// everything the engine says.
TEST(ImportSecrets, KeyEchoedByTheEngineItselfIsMaskedByTheApplication) {
  for (const std::string& key : {kKey, kSlashKey}) {
    SCOPED_TRACE(key);
    BatchRig rig;
    use_endpoint(rig, "http://127.0.0.1:9/v1", key);
    std::ofstream(rig.e.vision_runner()) << "import json, sys\nencoded = " << util::Json(encoded_echo(key)).dump()
                                         << R"(
key = json.loads(sys.stdin.read())["vlm"]["api_key"]
print(json.dumps({"event": "page_retry", "page": 1, "reason": "retrying with " + key + " " + encoded}), flush=True)
print(json.dumps({"event": "error", "code": "X", "message": "bad " + key}), flush=True)
sys.stderr.write("refused key " + key + " " + encoded + "\n")
sys.exit(3)
)";
    const std::string job = rig.start({inbox_scan(rig)});
    rig.wait_final(job);
    const std::string events = events_text(rig, job);
    EXPECT_FALSE(reveals(events, key)) << events;
    EXPECT_NE(events.find("retrying with [REDACTED]"), std::string::npos) << events;
    EXPECT_NE(events.find("refused key [REDACTED]"), std::string::npos) << "the failure text, masked";
    for (const auto& line : rig.spooled()) EXPECT_FALSE(reveals(line.dump(), key)) << line.dump();
  }
}

// The engine's own masking of its standard output and error: a key written
// in two pieces (a write that ends inside it) came out whole.
TEST(ImportSecrets, KeySplitAcrossTwoWritesOfAnEngineStreamIsMasked) {
  proc_util::Command cmd(testsupport::ScriptedEngine::python());
  cmd.arg("-c").arg(R"(import sys
sys.path.insert(0, sys.argv[1])
from core.basics import secret_mask
key = sys.argv[2]
secret_mask.guard_output({"vlm": {"api_key": key}})
for stream in (sys.stdout, sys.stderr):
    stream.write("retry with " + key[:9])
    stream.write(key[9:] + " and " + key[:4])
    stream.write(key[4:] + "\n")
    stream.write("tail without a line end " + key[:12])
    stream.write(key[12:])
)").arg(testsupport::source_dir().string()).arg(kSlashKey);
  cmd.env("PYTHONDONTWRITEBYTECODE", "1");
  cmd.out = cmd.err = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(cmd);
  ASSERT_TRUE(child) << child.error();
  auto out = proc_util::collect(*child, {});
  ASSERT_TRUE(out && out->status.success()) << (out ? out->err : out.error());
  for (const std::string& text : {out->out, out->err}) {
    EXPECT_EQ(text, "retry with [REDACTED] and [REDACTED]\ntail without a line end [REDACTED]") << text;
    EXPECT_FALSE(reveals(text, kSlashKey)) << text;
  }
}

}  // namespace
