// Live sessions in the real program run headless, capturing from a scripted
// capture host (TESSORIN_FAKE_CAPTURE): the real engine worker transcribing
// through a fake speech endpoint, and the courtroom stops at exit.
#include <gtest/gtest.h>

#include <unistd.h>

#include "court_audio/headless_session.h"
#include "court_audio/live_fixture.h"
#include "court_env/fake_tools.h"
#include "court_models/court_fixture.h"
#include "court_models/manifest.h"
#include "court_models/paths.h"
#include "proc_util/io.h"
#include "state/app_state.h"
#include "support/fake_http.h"
#include "support/headless_driver.h"
#include "support/process_probe.h"

using namespace livetest;

namespace {

// Describes a capture host with a single device that is also the default, so a session that names
// no microphone opens it. `signal` is a list of segments, each with its seconds, amplitude and
// frequency, and the name given here is what the session answers as device_name.
util::Json one_mic(const util::Json& signal) {
  return {{"default", "mic"},
          {"devices", {{{"id", "mic"}, {"name", "Fake Mic"}, {"rate", 48000}, {"channels", 2}, {"format", "f32"},
                        {"speed", 1.0}, {"signal", signal}}}}};
}

}  // namespace

TEST(LiveHeadless, MeetingWithTheRealWorkerUploadsSpeechAndRecordsTheFedLength) {
  testsupport::FakeHttpServer speech;
  speech.reply("POST", "/v1/audio/transcriptions", 200, R"({"text":"原告陈述完毕"})");
  state::VlmSettings s;
  s.asr_base_url = speech.url() + "/v1";
  s.asr_model = "whisper-1";
  s.asr_api_key = "sk-headless";
  HeadlessRoot root(s);
  // One second of tone, a second and a half of silence.
  Headless app(root, one_mic({{{"seconds", 1.0}, {"amplitude", 0.3}, {"frequency", 440}},
                              {{"seconds", 1.5}, {"amplitude", 0.0}, {"frequency", 0}}}));
  app.send("start_court_live_session", {{"caseId", "c1"}, {"sessionMode", "meeting"}, {"recordWavStem", "会谈录音_测试"}});
  auto started = app.answer("start_court_live_session");
  ASSERT_EQ(started["ok"], true) << started.dump();
  // Kept as a path because the file is measured only after the program has exited.
  const fs::path recording = started["answer"]["recording_wav_path"].get<std::string>();
  EXPECT_EQ(started["answer"]["device_name"], "Fake Mic");

  // The stop must wait for this event: the upload runs beside the capture, and a stop sent while
  // it is still running could cost the utterance.
  auto utterance = app.wait_for([](const util::Json& l) {
    return l.value("event", "") == "court-live-event" && l["payload"].value("kind", "") == "utterance";
  });
  ASSERT_FALSE(utterance.is_null()) << "no utterance";
  EXPECT_EQ(utterance["payload"]["text"], "原告陈述完毕");
  // The tone opens the signal, so the utterance starts at 0 ms.
  EXPECT_EQ(utterance["payload"]["start_ms"], 0);
  EXPECT_EQ(utterance["payload"]["hotword_hits"], util::Json::parse(R"(["原告"])"));
  // The silence is recorded too before the stop (the encoder holds back
  // less than its last 0.15 s until then).
  ASSERT_TRUE(wait_recorded(app, 2.5 - 0.15));
  app.send("stop_court_live_session");
  auto stopped = app.answer("stop_court_live_session");
  ASSERT_EQ(stopped["ok"], true) << stopped.dump();
  EXPECT_EQ(app.finish(), 0) << app.stderr_text;

  auto ready = app.events("court-live-event");
  ASSERT_FALSE(ready.empty());
  EXPECT_EQ(ready[0]["kind"], "ready");
  EXPECT_EQ(ready[0]["speech_enabled"], true);
  auto uploads = speech.requests();
  // The 1.5 s of silence ends the utterance and must not cause an upload of its own.
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].header("authorization"), "Bearer sk-headless");
  // The 48 kHz stereo capture arrives as 16-bit mono, so 1 s is 16000 * 2 = 32000 bytes after a
  // 44-byte WAV header; the tolerance of 3200 bytes is 0.1 s.
  EXPECT_NEAR(static_cast<double>(uploads[0].form["file"].size()), 44.0 + 32000.0, 3200.0);  // 1 s at 16 kHz
  // The key goes out in the request header only and must not show up in an event.
  for (const auto& e : app.events("court-live-event")) EXPECT_EQ(e.dump().find("sk-headless"), std::string::npos);

  // The program has exited by now, so bytes added to the file after the answer was counted would
  // show up as a mismatch.
  EXPECT_EQ(stopped["answer"]["recorded_bytes"], fs::file_size(recording));
  proc_util::Command soxi("soxi");
  // With -D soxi prints just the duration in seconds, which std::stod can read directly.
  soxi.arg("-D").arg(recording.string());
  soxi.out = soxi.err = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(soxi);
  ASSERT_TRUE(child);
  auto out = proc_util::collect(*child, "");
  ASSERT_TRUE(out && out->status.success());
  EXPECT_NEAR(std::stod(out->out), 2.5, 0.2);
}

TEST(LiveHeadless, ExitStopsTheSessionTheModelServerAndLeavesTheCourtroom) {
  courtenv::FakeTools tools;
  // The sink starts out unmuted, so the mute seen later is the program's own and is its to undo.
  tools.install_pactl("no");
  tools.install_inhibit();
  HeadlessRoot root(state::VlmSettings{});
  // The stream is a temporary, closed at the end of this statement, so the whole script is on disk
  // before the program starts. This worker leaves the worker_stdin.bin and worker.json that are
  // read at the end.
  std::ofstream(root.root() / "core" / "court_live_worker.py") << kScriptedWorker;
  // `write` takes a path inside the temporary folder, hence the absolute path is made relative to
  // the root first.
  auto exe = root.dir.write(court_models::llama_server_bin_path(root.root()).lexically_relative(root.root()).string(),
                            courttest::llama_stand_in());
  fs::permissions(exe, fs::perms::owner_all);
  const auto weights = court_models::gemma_gguf_path(root.root());
  root.dir.write(weights.lexically_relative(root.root()).string(), "");
  // The weights get exactly the size the built-in manifest gives, without that much data being
  // written.
  fs::resize_file(weights, court_models::CourtModelManifest::builtin().weights.size);  // sparse

  Headless app(root, one_mic({{{"seconds", 30.0}, {"amplitude", 0.2}, {"frequency", 300}}}), true);
  app.send("enter_courtroom_env", {{"sessionMode", "court"}});
  ASSERT_EQ(app.answer("enter_courtroom_env")["answer"]["muted_by_guard"], true);
  app.send("start_court_live_session", {{"caseId", "c1"}});
  auto started = app.answer("start_court_live_session");
  ASSERT_EQ(started["ok"], true) << started.dump();
  EXPECT_EQ(started["answer"]["llm_enabled"], true);
  EXPECT_EQ(tools.mute_state(), "yes");
  // Noted while the inhibitor is running, so that its end can be checked after the exit.
  const auto keep_awake = tools.inhibit_child();
  ASSERT_TRUE(keep_awake);
  const fs::path worker_dir = root.db().parent_path();
  // The exit comes only once the worker is reading its input; otherwise the frames checked below
  // might not have been taken in.
  wait_until_reading(worker_dir);
  EXPECT_EQ(app.finish(), 0) << app.stderr_text;

  auto frames = parse_frames(testsupport::read_file(worker_dir / "worker_stdin.bin"));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().type, 9) << "the worker was sent End, not just killed";
  const auto worker = util::Json::parse(testsupport::read_file(worker_dir / "worker.json"))["pid"].get<int>();
  EXPECT_TRUE(testsupport::wait_until_gone(worker));
  EXPECT_TRUE(testsupport::wait_until_gone(*keep_awake));
  std::istringstream starts(testsupport::read_file(exe.parent_path() / "starts.jsonl"));
  std::string first;
  std::getline(starts, first);
  EXPECT_TRUE(testsupport::wait_until_gone(util::Json::parse(first)["pid"].get<int>()));
  EXPECT_EQ(tools.mute_state(), "no");
  // Unmuting has to be the last pactl call, so nothing changes the sink after it is restored.
  EXPECT_EQ(tools.pactl_calls().back(), courtenv::kUnmute);
}
