// The live session manager with the scripted capture host and a scripted
// worker: real child processes, real pipes, real MP3 files.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <thread>

#include "court_audio/live_fixture.h"
#include "proc_util/io.h"
#include "support/process_probe.h"

using namespace court_audio;
using namespace livetest;

namespace {

// Members are destroyed in reverse order: the manager goes first and ends its session while the
// handle and the worker's directory still exist.
class LiveSession : public ::testing::Test {
 protected:
  ScriptedWorkerRoot w;
  std::shared_ptr<testsupport::RecordingHandle> handle = std::make_shared<testsupport::RecordingHandle>();
  CourtLiveSessionManager manager;

  // Stopping is harmless when nothing runs. A worker that outlives the stop fails the test that
  // left it behind.
  void TearDown() override {
    (void)manager.stop();
    EXPECT_TRUE(live_workers().empty());
  }
};

}  // namespace

TEST_F(LiveSession, ModesAndRefusalsLeaveTheRunningSessionAlone) {
  auto host = host_with({tone_device("mic", 0)}, "mic");
  struct Row {
    const char* mode;
    bool with_recording;
    std::string want;  // the session mode, or the message
  };
  // Modes are trimmed and compared without regard to case, and an empty one means court. That is
  // why the empty mode with a recording path is refused just like " court ".
  const std::vector<Row> rows = {
      {"  Meeting ", false, "meeting"},
      {"", false, "court"},
      {"COURT", false, "court"},
      {"hearing", false, "不支持的语音工作台模式: hearing"},
      {" court ", true, "安全拦截：开庭模式严格维持 100% 纯内存零录音，禁止传入任何音频落盘路径！"},
      {"", true, "安全拦截：开庭模式严格维持 100% 纯内存零录音，禁止传入任何音频落盘路径！"},
  };
  for (const auto& row : rows) {
    // Each row gets a court session of its own, replacing what the row before left running.
    auto running = manager.start(w.request(host, handle, "court"));
    ASSERT_TRUE(running) << running.error();
    const auto pid = manager.worker_pid();
    auto req = w.request(host, handle, row.mode);
    if (row.with_recording) req.recording_path = w.dir / "rec.mp3";
    auto r = manager.start(req);
    if (row.want == "court" || row.want == "meeting") {
      ASSERT_TRUE(r) << row.mode << ": " << r.error();
      EXPECT_EQ(r->session_mode, row.want) << row.mode;
      EXPECT_TRUE(r->running);
      EXPECT_NE(manager.worker_pid(), pid) << "the previous worker is replaced";
      // A successful start must end the old worker, not merely stop tracking it.
      EXPECT_TRUE(testsupport::wait_until_gone(*pid)) << row.mode;
    } else {
      ASSERT_FALSE(r) << row.mode;
      EXPECT_EQ(r.error(), row.want);
      EXPECT_TRUE(manager.status().running) << row.mode;
      // The same process id shows that the request was turned down before the running session was
      // touched.
      EXPECT_EQ(manager.worker_pid(), pid);
      EXPECT_TRUE(testsupport::process_running(*pid)) << row.mode;
      EXPECT_FALSE(fs::exists(w.dir / "rec.mp3"));
    }
  }
  // The last worker may still be on its way into the interpreter under load.
  auto workers = live_workers();
  // Polls for up to 100 * 50 ms = 5 s.
  for (int i = 0; i < 100 && workers.size() != 1; ++i) {
    std::this_thread::sleep_for(50ms);
    workers = live_workers();
  }
  EXPECT_EQ(workers.size(), 1u);
}

TEST_F(LiveSession, WorkerCommandLineAndFirstPacketCarriesTheSpeechEndpoint) {
  auto host = host_with({tone_device("mic", 0)}, "mic");
  auto req = w.request(host, handle, "court");
  req.endpoint = court_models::LlmEndpoint{"http://127.0.0.1:9/v1", "gemma"};
  req.speech.provider = "openai";
  req.speech.base_url = "http://127.0.0.1:9/v1";
  req.speech.model = "whisper-1";
  req.speech.api_key = "sk-live-key";
  auto r = manager.start(req);
  ASSERT_TRUE(r) << r.error();
  // stop() gives a worker only about 400 ms to finish. Waiting here keeps a slow interpreter start
  // from using that up before the worker has read its packets.
  w.wait_until_reading();
  // The whole text is compared, so the field order counts too. The endpoint's address appears in
  // the status, but the speech key does not.
  EXPECT_EQ(util::dump_compact(to_json(*r)),
            R"({"running":true,"mic_paused":false,"device_name":"mic","llm_enabled":true,)"
            R"("llm_endpoint":"http://127.0.0.1:9/v1","session_mode":"court","recording_wav_path":null,"recorded_bytes":0})");
  // Fetched before stop(), while there is still a worker to ask about.
  const auto pid = manager.worker_pid();
  auto stopped = manager.stop();
  EXPECT_FALSE(stopped.running);
  EXPECT_FALSE(stopped.llm_enabled);
  EXPECT_TRUE(testsupport::wait_until_gone(*pid));

  // The scripted worker noted down its arguments, environment and working directory in this file.
  auto info = util::Json::parse(testsupport::read_file(w.dir / "worker.json"));
  EXPECT_EQ(info["argv"], util::Json::parse(R"([")" + (w.root() / "core/court_live_worker.py").string() +
                                            R"(","--acoustic-dir",")" + (w.root() / "acoustic_v2").string() +
                                            R"(","--db-path",")" + w.db().string() +
                                            R"(","--case-id","case-1","--session-mode","court",)"
                                            R"("--llm-base-url","http://127.0.0.1:9/v1","--llm-model","gemma"])"));
  EXPECT_EQ(info["env"], util::Json::parse(R"({"PYTHONUNBUFFERED":"1","PYTHONUTF8":"1"})"));
  // Both sides are made canonical because a temporary directory may be reached through a symbolic
  // link.
  EXPECT_EQ(fs::canonical(info["cwd"].get<std::string>()), fs::canonical(w.root()));
  // Other processes can read a command line, so the key has to travel in the first packet instead.
  EXPECT_EQ(info["argv"].dump().find("sk-live-key"), std::string::npos);

  auto frames = w.received();
  // The speech settings (3) come before anything else and the end packet (9) closes the stream.
  ASSERT_EQ(types_of(frames, false), (std::vector<int>{3, 9}));
  EXPECT_EQ(frames[0].payload,
            R"({"speech":{"api_key":"sk-live-key","base_url":"http://127.0.0.1:9/v1","model":"whisper-1",)"
            R"("provider":"openai"},"speech_refusal":null})");
}

TEST_F(LiveSession, ControlPacketsAndOnePausePacket) {
  auto host = host_with({tone_device("mic", 0)}, "mic");
  auto req = w.request(host, handle);
  // With a refusal set, the first packet carries null for the speech settings and this text as the
  // reason.
  req.speech.refusal = "local only";
  ASSERT_TRUE(manager.start(req));
  w.wait_until_reading();
  // Three calls lead to one packet of type 2: pausing again while paused sends nothing, and
  // neither does resuming.
  EXPECT_TRUE(manager.set_mic_paused(true).mic_paused);
  EXPECT_TRUE(manager.set_mic_paused(true).mic_paused);
  EXPECT_FALSE(manager.set_mic_paused(false).mic_paused);
  manager.notify_speaker_role("S1", "judge", "");
  manager.reassign_utterance_speaker("u-1", "S2", "lawyer", "原告代理人");
  // An empty list is still sent, so the worker gets to know that the hot words were cleared.
  manager.update_hotwords({});
  auto stopped = manager.stop();
  EXPECT_FALSE(stopped.mic_paused);

  auto frames = w.received();
  ASSERT_EQ(types_of(frames, false), (std::vector<int>{3, 2, 4, 5, 6, 9}));
  EXPECT_EQ(frames[0].payload, R"({"speech":null,"speech_refusal":"local only"})");
  EXPECT_EQ(frames[1].payload, "");
  EXPECT_EQ(frames[2].payload, R"({"label":"","role_category":"judge","speaker_id":"S1"})");
  EXPECT_EQ(frames[3].payload,
            R"({"label":"原告代理人","role_category":"lawyer","target_speaker_id":"S2","utterance_id":"u-1"})");
  EXPECT_EQ(frames[4].payload, R"({"custom_hotwords":[]})");

  // Idle: the flag moves, nothing is sent, nothing fails.
  auto idle = manager.set_mic_paused(true);
  EXPECT_TRUE(idle.mic_paused);
  EXPECT_FALSE(idle.running);
  manager.notify_speaker_role("S1", "judge", "x");
  // stop() resets the pause flag even when no session is running.
  EXPECT_FALSE(manager.stop().mic_paused);
}

TEST_F(LiveSession, AudioOfEverySampleFormatReachesTheWorkerAndPauseHoldsItBack) {
  struct Row {
    const char* format;
    SampleFormat f;
    std::uint32_t rate, channels;
  };
  // The rows cover the three sample formats along with different rates and channel counts; each
  // must come out in the same form.
  for (const Row& row : {Row{"f32", SampleFormat::F32, 48000, 2}, Row{"i16", SampleFormat::I16, 16000, 1},
                         Row{"u16", SampleFormat::U16, 44100, 2}}) {
    auto dev = tone_device("mic", 1.0);
    dev.config = {row.rate, row.channels, row.f, row.format};
    auto host = host_with({dev}, "mic");
    ASSERT_TRUE(manager.start(w.request(host, handle)));
    w.wait_until_reading();
    ASSERT_TRUE(w.wait_for_audio(10)) << row.format;
    (void)manager.stop();
    auto frames = w.received();
    std::size_t audio = 0;
    for (const auto& f : frames) {
      if (f.type != 1) continue;
      ++audio;
      // 6400 bytes are 1600 four-byte floats, which is 100 ms of mono audio at 16 kHz. No shorter
      // chunk may follow at the end.
      EXPECT_EQ(f.payload.size(), 6400u) << row.format;
    }
    EXPECT_EQ(audio, 10u) << row.format;  // one second: ten 100 ms chunks
    EXPECT_EQ(frames.back().type, 9) << row.format;
    // The next row uses the same worker directory and would otherwise count these frames again.
    w.forget_received();
  }

  // Paused right after the start, a real-time second reaches the worker as
  // at most the chunks delivered before the pause and the one under way (a
  // loaded machine may run the device for a while before the pause).
  auto host = host_with({tone_device("mic", 1.0, 1.0)}, "mic");
  ASSERT_TRUE(manager.start(w.request(host, handle)));
  (void)manager.set_mic_paused(true);
  // Read after the pause took effect, so it can only be too high, which keeps the limit below from
  // being too strict.
  const std::uint64_t before_pause = host->frames_delivered();
  // The device has to play its full second, or there would be no held-back audio to prove anything
  // with.
  ASSERT_TRUE(host->wait_for_frames(48000, 10s));
  (void)manager.stop();
  std::size_t audio = 0;
  for (const auto& f : w.received()) audio += f.type == 1;
  // 4800 frames are 100 ms at 48 kHz. With 10000 frames before the pause the limit is 10000 / 4800
  // + 1 = 3 chunks.
  EXPECT_LE(audio, before_pause / 4800 + 1) << before_pause << " frames before the pause";
  // If the whole second had gone by before the pause, the check above would pass without testing
  // the pause.
  EXPECT_LT(before_pause, 48000u) << "the machine was too slow to pause within the second";
}

TEST_F(LiveSession, FailedStartsEndTheWorkerAndDeleteTheRecording) {
  struct Row {
    const char* name;
    // Spoils an otherwise working device in one place, so each row fails at a different stage of
    // the start.
    std::function<void(FakeDevice&)> tweak;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"i32 samples", [](FakeDevice& d) { d.config = {48000, 2, SampleFormat::Other, "i32"}; },
       "当前麦克风采样格式暂不支持 (I32)"},
      {"open refused", [](FakeDevice& d) { d.open_error = "access denied"; },
       "打开麦克风输入流失败（请检查系统隐私设置中的麦克风权限）: access denied"},
      {"play refused", [](FakeDevice& d) { d.play_error = "cork failed"; }, "启动麦克风实时采音失败: cork failed"},
      {"format unreadable", [](FakeDevice& d) { d.config_error = "no format"; },
       "无法读取麦克风音频格式（请确认已授予麦克风权限）: no format"},
  };
  for (const auto& row : rows) {
    auto dev = tone_device("mic", 1.0);
    row.tweak(dev);
    auto host = host_with({dev}, "mic");
    auto req = w.request(host, handle, "meeting");
    req.recording_path = w.dir / "meetings" / "会谈录音.mp3";
    auto r = manager.start(req);
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error(), row.want) << row.name;
    // Wherever the start fails, everything it had set up must be undone by the time it returns:
    // the file, the worker and the stream.
    EXPECT_FALSE(fs::exists(*req.recording_path)) << row.name;
    EXPECT_TRUE(live_workers().empty()) << row.name;
    // A child that was killed but not waited for would remain as a zombie.
    EXPECT_TRUE(testsupport::zombie_children().empty()) << row.name;
    EXPECT_EQ(host->open_streams(), 0) << row.name;
    EXPECT_FALSE(manager.status().running);
  }

  auto none = host_with({}, std::nullopt);
  auto r = manager.start(w.request(none, handle));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "未检测到可用麦克风输入设备，请检查系统声音输入设置或麦克风权限。");
  // The microphone works in this case, so the missing worker script is the one thing that can stop
  // the start. The message gives the full path that was looked for.
  testsupport::TempDir empty_root;
  auto req = w.request(host_with({tone_device("mic", 0)}, "mic"), handle);
  req.data_root = empty_root.path();
  r = manager.start(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "未找到本地开庭语音处理脚本: " + (empty_root / "core/court_live_worker.py").string());
}

TEST_F(LiveSession, SilentMicrophoneTimesOutAfterFiveSecondsLeavingNoWorkerOrFile) {
  auto dev = tone_device("mic", 1.0);
  // One second longer than the wait in start(), so the device opens only after the start has been
  // given up.
  dev.open_delay = 6s;
  auto host = host_with({dev}, "mic");
  auto req = w.request(host, handle, "meeting");
  req.recording_path = w.dir / "会谈录音.mp3";
  const auto t0 = std::chrono::steady_clock::now();
  auto r = manager.start(req);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "等待麦克风硬件响应超时，请检查麦克风连接或系统权限。");
  EXPECT_GE(took, 5s);
  // The margin above five seconds leaves room for the late open and for cleaning up after it.
  EXPECT_LT(took, 9s);
  EXPECT_FALSE(fs::exists(*req.recording_path));
  EXPECT_TRUE(live_workers().empty());
  // The open that finished too late must not leave its stream behind.
  EXPECT_EQ(host->open_streams(), 0);
}

TEST_F(LiveSession, WorkerIgnoringEndOfInputIsKilledAfterAbout400ms) {
  w.worker_ignores_end();
  auto host = host_with({tone_device("mic", 0)}, "mic");
  ASSERT_TRUE(manager.start(w.request(host, handle)));
  const auto pid = *manager.worker_pid();
  // Let the worker reach its read loop, so it really ignores the end.
  w.wait_until_reading();
  const auto t0 = std::chrono::steady_clock::now();
  (void)manager.stop();
  const auto took = std::chrono::steady_clock::now() - t0;
  // The lower limit shows that the worker was given its time to leave; the upper one shows that it
  // was then killed and not waited for any longer.
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 2s);
  // Checked without any waiting: when stop() returns, the process must already be gone.
  EXPECT_FALSE(testsupport::process_exists(pid));
}

TEST_F(LiveSession, WorkerLinesBecomeEventsWithSortedKeysAndBadLinesAreSkipped) {
  // A bare number is valid JSON and becomes an event. The empty line, the blank one and the plain
  // words are skipped without ending the reading.
  std::string lines = "\n   \n42\nnot json\n";
  // These two bytes cannot occur in UTF-8, so the line is dropped.
  lines += "\xff\xfe\"latin\"\n";
  // Valid JSON, so its length alone is the reason to skip it: with the quotes it has 1048588
  // bytes, 12 more than a mebibyte.
  lines += "\"" + std::string((1u << 20) + 10, 'a') + "\"\n";
  // Keys are sorted at every depth while the array keeps its order. The carriage return must not
  // end up in the event.
  lines += "{\"b\":1,\"a\":{\"d\":[1,{\"z\":0,\"y\":1}],\"c\":\"法庭\"}}\r\n";
  lines += "\"last\"";
  w.worker_prints(lines);
  auto host = host_with({tone_device("mic", 0)}, "mic");
  ASSERT_TRUE(manager.start(w.request(host, handle)));
  // The last line has no line feed: it comes once the worker has ended.
  (void)live_events(*handle, 2);
  (void)manager.stop();
  // An exact comparison: a skipped line must not show up as an event of any kind, and the order of
  // the lines is kept.
  auto events = live_events(*handle, 3);
  EXPECT_EQ(events, (std::vector<std::string>{"42", R"({"a":{"c":"法庭","d":[1,{"y":1,"z":0}]},"b":1})", R"("last")"}));
}

TEST_F(LiveSession, MeetingRecordingSizeAndDecodedLength) {
  auto host = host_with({tone_device("mic", 3.0, 4.0)}, "mic");
  auto req = w.request(host, handle, "meeting");
  // The test makes neither folder, so start() has to create them.
  req.recording_path = w.dir / "new" / "folder" / "会谈录音.mp3";
  auto r = manager.start(req);
  ASSERT_TRUE(r) << r.error();
  // Despite its name the field returns the requested path unchanged, here that of an MP3 file.
  EXPECT_EQ(r->recording_wav_path, req.recording_path->string());
  ASSERT_TRUE(w.wait_for_audio(30)) << "three seconds: thirty chunks";
  auto stopped = manager.stop();
  EXPECT_EQ(stopped.session_mode, "meeting");
  EXPECT_EQ(stopped.recording_wav_path, req.recording_path->string());
  ASSERT_TRUE(fs::exists(*req.recording_path));
  // Holds only if the last encoded data was written out and counted before stop() returned.
  EXPECT_EQ(stopped.recorded_bytes, fs::file_size(*req.recording_path));
  // 48 kbit/s is 6000 bytes a second, so three seconds take about 18000; the limit leaves a wide
  // margin.
  EXPECT_GT(stopped.recorded_bytes, 10000u);  // about 3 s at 48 kbit/s
  // The status after a stop keeps the figures of the finished session until another one starts.
  EXPECT_EQ(util::dump_compact(to_json(manager.status())), util::dump_compact(to_json(stopped)));

  // soxi -D prints a file's length in seconds, so a separate program confirms that the recording
  // can be read.
  proc_util::Command soxi("soxi");
  soxi.arg("-D").arg(req.recording_path->string());
  soxi.out = proc_util::Stdio::Pipe;
  soxi.err = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(soxi);
  ASSERT_TRUE(child);
  auto out = proc_util::collect(*child, "");
  ASSERT_TRUE(out && out->status.success()) << (out ? out->err : out.error());
  // MP3 encoders add some padding at the ends, hence the tolerance.
  EXPECT_NEAR(std::stod(out->out), 3.0, 0.15);

  // A meeting without a path records nothing; a new start has a fresh counter.
  auto plain = manager.start(w.request(host_with({tone_device("mic", 0.5)}, "mic"), handle, "meeting"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->recording_wav_path, std::nullopt);
  EXPECT_EQ(plain->recorded_bytes, 0u);
}

TEST_F(LiveSession, StreamErrorsAndADisconnectLeaveTheSessionRunning) {
  auto dev = tone_device("mic", 0.2);
  dev.errors_after_signal = {"overflow"};
  auto host = host_with({dev}, "mic");
  // Capturing begins before the start and ends after the stop, and the text is compared in full,
  // so any other output to stderr in between fails the test.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(manager.start(w.request(host, handle)));
  ASSERT_TRUE(host->wait_for_errors(1, 10s)) << "the overflow after the signal";
  host->disconnect("mic", "device not available");
  ASSERT_TRUE(host->wait_for_errors(2, 10s));
  // A lost microphone does not end the session; that is left to the caller.
  EXPECT_TRUE(manager.status().running);
  (void)manager.stop();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[court_audio] microphone stream error: overflow\n"
            "[court_audio] microphone stream error: device not available\n");
}

TEST_F(LiveSession, DestroyingARunningManagerStopsIt) {
  auto host = host_with({tone_device("mic", 0)}, "mic");
  pid_t pid = 0;
  {
    // A manager of its own, destroyed at the closing brace without a call to stop(). The process
    // id is copied out because it is needed after the manager is gone.
    CourtLiveSessionManager other;
    ASSERT_TRUE(other.start(w.request(host, handle)));
    pid = *other.worker_pid();
  }
  EXPECT_FALSE(testsupport::process_exists(pid));
  EXPECT_EQ(host->open_streams(), 0);
}
