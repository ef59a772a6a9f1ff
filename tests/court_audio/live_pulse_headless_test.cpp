// Live sessions in the headless program capturing through PulseAudio: a
// daemon of the test's own whose pipe sources are fed espeak-ng speech and
// silence at the pace of real time, the real worker transcribing through a
// fake speech endpoint.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "court_audio/headless_session.h"
#include "support/fake_http.h"
#include "support/pulse_daemon.h"
#include "support/pulse_fixture.h"

using namespace livetest;
using testsupport::PulseDaemon;

namespace {

constexpr std::size_t kFrameSamples = PulseDaemon::kChannels;
constexpr double kRate = PulseDaemon::kRate;

std::string run(proc_util::Command cmd) {
  cmd.in = proc_util::Stdio::Null;
  cmd.out = cmd.err = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(cmd);
  if (!child) throw std::runtime_error(cmd.program + ": " + child.error());
  auto out = proc_util::collect(*child, "");
  if (!out || !out->status.success()) throw std::runtime_error(cmd.program + " failed: " + (out ? out->err : ""));
  return out->out;
}

// `text` spoken by espeak-ng, its silent ends cut off, as the pipe sources
// take it (48 kHz stereo f32).
std::vector<float> spoken(const testsupport::TempDir& dir, const std::string& text) {
  const auto wav = dir / "speech.wav", raw = dir / "speech.raw";
  proc_util::Command espeak("espeak-ng");
  espeak.args = {"-v", "en", "-s", "150", "-w", wav.string(), text};
  run(espeak);
  proc_util::Command sox("sox");
  sox.args = {wav.string(), "-t", "raw", "-e", "floating-point", "-b", "32", "-r", "48000", "-c", "2",
              raw.string(), "silence", "1", "0.02", "1%", "reverse", "silence", "1", "0.02", "1%", "reverse"};
  run(sox);
  const std::string bytes = testsupport::read_file(raw);
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

double seconds_of(const std::vector<float>& samples) { return samples.size() / kFrameSamples / kRate; }

void append(std::vector<float>& to, const std::vector<float>& what) { to.insert(to.end(), what.begin(), what.end()); }

std::vector<float> silence(double seconds) {
  return std::vector<float>(static_cast<std::size_t>(seconds * kRate) * kFrameSamples, 0.0f);
}

// Writes audio into a FIFO 100 ms at a time, at the pace of real time. A
// write may wait for the source to read at most `limit`.
class PacedFeeder {
 public:
  PacedFeeder(std::filesystem::path fifo, std::vector<float> samples, std::chrono::milliseconds limit = 10s)
      : thread_([fifo = std::move(fifo), samples = std::move(samples), limit, this] {
          const std::size_t step = static_cast<std::size_t>(kRate / 10) * kFrameSamples;
          auto next = std::chrono::steady_clock::now();
          for (std::size_t at = 0; at < samples.size(); at += step) {
            const std::size_t n = std::min(step, samples.size() - at);
            if (!testsupport::write_fifo(fifo, std::span<const float>(samples.data() + at, n), limit)) failed_ = true;
            next += 100ms;
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~PacedFeeder() { join(); }
  // True when every write went through.
  bool join() {
    if (thread_.joinable()) thread_.join();
    return !failed_;
  }

 private:
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

bool is_utterance(const util::Json& l) {
  return l.value("event", "") == "court-live-event" && l["payload"].value("kind", "") == "utterance";
}

std::vector<util::Json> utterances(Headless& app) {
  std::vector<util::Json> out;
  for (auto& e : app.events("court-live-event"))
    if (e.value("kind", "") == "utterance") out.push_back(e);
  return out;
}

// Every audio file under `root`.
std::vector<std::string> audio_files(const fs::path& root) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    auto ext = e.path().extension();
    if (ext == ".mp3" || ext == ".wav") out.push_back(e.path().string());
  }
  return out;
}

class LivePulseHeadless : public testsupport::PulseDaemonTest {
 protected:
  void SetUp() override {
    PulseDaemonTest::SetUp();
    if (HasFatalFailure()) return;
    speech_.route("POST", "/v1/audio/transcriptions", [this](const testsupport::FakeRequest&) {
      return testsupport::FakeResponse(200, R"({"text":"第)" + std::to_string(++uploads_) + R"(句"})");
    });
    settings_.asr_base_url = speech_.url() + "/v1";
    settings_.asr_model = "whisper-1";
    settings_.asr_api_key = "sk-pulse";
  }

  testsupport::FakeHttpServer speech_;
  std::atomic<int> uploads_{0};
  state::VlmSettings settings_;
  testsupport::TempDir scratch_;
};

TEST_F(LivePulseHeadless, MeetingUploadsEachUtteranceAndRecordsTheFedLength) {
  const auto first = spoken(scratch_, "The court is now in session.");
  const auto second = spoken(scratch_, "The witness may step down.");
  std::vector<float> fed = silence(0.5);
  append(fed, first);
  append(fed, silence(1.5));
  append(fed, second);
  append(fed, silence(1.5));

  HeadlessRoot root(settings_);
  Headless app(root, std::nullopt);
  app.send("start_court_live_session", {{"caseId", "c1"}, {"sessionMode", "meeting"}, {"recordWavStem", "会谈录音_脉冲"}});
  auto started = app.answer("start_court_live_session");
  ASSERT_EQ(started["ok"], true) << started.dump();
  EXPECT_EQ(started["answer"]["device_name"], PulseDaemon::kPipeDescription);
  const fs::path recording = started["answer"]["recording_wav_path"].get<std::string>();

  PacedFeeder feeder(daemon_->fifo(), fed);
  ASSERT_TRUE(feeder.join());
  ASSERT_FALSE(app.wait_for([](const util::Json& l) { return is_utterance(l) && l["payload"]["text"] == "第2句"; })
                   .is_null())
      << "utterances: " << utterances(app).size();
  // The last chunks reach the recording (the encoder holds back less than
  // its last 0.15 s until the stop).
  ASSERT_TRUE(wait_recorded(app, seconds_of(fed) - 0.15));
  app.send("stop_court_live_session");
  auto stopped = app.answer("stop_court_live_session");
  ASSERT_EQ(stopped["ok"], true) << stopped.dump();
  EXPECT_EQ(app.finish(), 0) << app.stderr_text;

  auto said = utterances(app);
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0]["text"], "第1句");
  EXPECT_EQ(said[1]["text"], "第2句");
  EXPECT_NEAR(said[1]["start_ms"].get<double>(), (0.5 + seconds_of(first) + 1.5) * 1000, 300);
  auto uploads = speech_.requests();
  ASSERT_EQ(uploads.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const double seconds = (uploads[i].form["file"].size() - 44.0) / 32000.0;  // 16 kHz, 16 bit
    EXPECT_NEAR(seconds, seconds_of(i == 0 ? first : second), 0.25) << "upload " << i;
  }

  EXPECT_EQ(stopped["answer"]["recorded_bytes"], fs::file_size(recording));
  proc_util::Command soxi("soxi");
  soxi.args = {"-D", recording.string()};
  EXPECT_NEAR(std::stod(run(soxi)), seconds_of(fed), 0.3);
}

// A court session on a microphone chosen by name: its source unloaded
// mid-session is one line on standard error, the session runs on and
// stops normally, and no audio is kept anywhere.
TEST_F(LivePulseHeadless, CourtSessionOutlivesItsNamedMicrophoneAndKeepsNoAudio) {
  auto mic = daemon_->add_pipe_source("court_mic", "Court_Microphone");
  ASSERT_TRUE(mic) << mic.error();
  settings_.court_mic_device_id = "Court_Microphone";
  const auto words = spoken(scratch_, "Objection, your honour.");
  std::vector<float> fed = words;
  append(fed, silence(1.0));

  HeadlessRoot root(settings_);
  Headless app(root, std::nullopt);
  app.send("start_court_live_session", {{"caseId", "c1"}, {"sessionMode", "court"}});
  auto started = app.answer("start_court_live_session");
  ASSERT_EQ(started["ok"], true) << started.dump();
  EXPECT_EQ(started["answer"]["device_name"], "Court_Microphone");
  EXPECT_TRUE(started["answer"]["recording_wav_path"].is_null());
  {
    PacedFeeder feeder(mic->fifo, fed);
    ASSERT_TRUE(feeder.join());
  }
  ASSERT_FALSE(app.wait_for(is_utterance).is_null()) << "no utterance";

  ASSERT_TRUE(daemon_->unload_module(mic->module));
  {
    // Held to its microphone, the session does not move to the default one
    // (which, with nobody recording from it, soon stops taking audio).
    PacedFeeder feeder(daemon_->fifo(), fed, 200ms);
  }
  std::this_thread::sleep_for(1s);
  app.send("get_court_live_session_status");
  auto status = app.answer("get_court_live_session_status");
  EXPECT_EQ(status["answer"]["running"], true) << status.dump();
  app.send("stop_court_live_session");
  auto stopped = app.answer("stop_court_live_session");
  ASSERT_EQ(stopped["ok"], true) << stopped.dump();
  EXPECT_EQ(app.finish(), 0) << app.stderr_text;

  EXPECT_EQ(speech_.requests().size(), 1u);
  EXPECT_EQ(utterances(app).size(), 1u);
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = app.stderr_text.find("[court_audio] microphone stream error: ", at)) != std::string::npos;
       ++at)
    ++lines;
  EXPECT_EQ(lines, 1u) << app.stderr_text;
  EXPECT_EQ(audio_files(root.root()), std::vector<std::string>{});
}

}  // namespace
