// The PulseAudio capture layer against a real daemon of the test's own:
// audio goes in through the pipe source's FIFO and must come out of the
// stream unchanged, in blocks of about 10 ms.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <thread>

#include "court_audio/pulse_capture.h"
#include "proc_util/process.h"
#include "support/pulse_daemon.h"
#include "support/pulse_fixture.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using court_audio::CaptureHost;
using court_audio::InputDevice;
using court_audio::SampleFormat;
using court_audio::StreamCallbacks;
using court_audio::StreamConfig;
using testsupport::PulseDaemon;
using Clock = std::chrono::steady_clock;

// Counts samples, not frames: at 48000 Hz and two channels it is 48000 / 50 * 2 = 1920.
constexpr std::size_t kTwentyMs = PulseDaemon::kRate / 50 * PulseDaemon::kChannels;

// Interleaved stereo: a 440 Hz sine on the left, 660 Hz on the right, both
// starting off zero so the first sample is recognisable.
std::vector<float> stereo_sine(std::size_t frames) {
  std::vector<float> out;
  out.reserve(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    double t = static_cast<double>(i) / PulseDaemon::kRate;
    // The phases make the first pair about 0.322 and -0.223. Different frequencies, sizes and
    // signs per side also make swapped channels or a shift by one sample show up.
    out.push_back(static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * t + 0.7)));
    out.push_back(static_cast<float>(-0.25 * std::sin(2 * std::numbers::pi * 660 * t + 1.1)));
  }
  return out;
}

// What a stream's callbacks delivered, converted to floats.
struct Received {
  // Guards the three vectors. The callbacks capture this object by pointer, so it must outlive the
  // stream; the tests declare it before the stream, which is therefore destroyed first.
  std::mutex m;
  std::condition_variable cv;
  std::vector<float> samples;
  std::vector<std::size_t> block_sizes;
  std::vector<std::string> errors;
  // Atomic so that a test can read the count without taking the lock.
  std::atomic<int> calls{0};

  template <typename T>
  void add(std::span<const T> block, float scale) {
    std::lock_guard lock(m);
    // The scale brings both formats to one range, so the tests compare i16 and f32 against the
    // same sent floats.
    for (T v : block) samples.push_back(static_cast<float>(v) * scale);
    block_sizes.push_back(block.size());
    ++calls;
    cv.notify_all();
  }

  StreamCallbacks callbacks() {
    StreamCallbacks cb;
    cb.on_f32 = [this](std::span<const float> b) { add(b, 1.0f); };
    // Full scale is 32768, so a sample of 16384 becomes 0.5 and -32768 becomes -1.0.
    cb.on_i16 = [this](std::span<const std::int16_t> b) { add(b, 1.0f / 32768.0f); };
    cb.on_error = [this](const std::string& e) {
      std::lock_guard lock(m);
      errors.push_back(e);
      cv.notify_all();
    };
    return cb;
  }

  // The predicate runs with the mutex held: it may read the vectors directly but must not lock
  // again. False means the limit passed with the predicate still unmet.
  bool wait_for(std::function<bool()> pred, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, pred);
  }
};

// gtest builds a new fixture object for each test, so no test sees a host that another one used.
class PulseCaptureTest : public testsupport::PulseDaemonTest {
 protected:
  std::shared_ptr<CaptureHost> host_ = court_audio::make_pulse_capture_host();
};

std::vector<std::string> ids(const std::vector<InputDevice>& devices) {
  std::vector<std::string> out;
  for (auto& d : devices) out.push_back(d.id + "|" + d.name.value_or("<none>"));
  return out;
}

TEST_F(PulseCaptureTest, ListsSourcesButNoMonitorAndFollowsTheDefault) {
  auto first = host_->input_devices();
  ASSERT_TRUE(first) << first.error();
  // The null sink's monitor is a source too, but no microphone.
  EXPECT_EQ(ids(*first), std::vector<std::string>{"tessorin_pipe|Pipe_Microphone"});
  auto def = host_->default_input();
  ASSERT_TRUE(def);
  EXPECT_EQ(def->id, "tessorin_pipe");
  EXPECT_EQ(def->name, "Pipe_Microphone");

  auto second = daemon_->add_pipe_source("second_mic", "Second_Microphone");
  ASSERT_TRUE(second) << second.error();
  // The same host is asked again after the change, so a list remembered from the first call would
  // fail here.
  auto both = host_->input_devices();
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(ids(*both), (std::vector<std::string>{"tessorin_pipe|Pipe_Microphone", "second_mic|Second_Microphone"}));
  // Adding a source must not move the default to the newcomer.
  EXPECT_EQ(host_->default_input()->id, "tessorin_pipe");

  // With every real source gone only the monitor is left: no default input.
  ASSERT_TRUE(daemon_->unload_module(daemon_->pipe_module()));
  ASSERT_TRUE(daemon_->unload_module(second->module));
  auto none = host_->input_devices();
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  // Having no microphone is a normal answer: an empty list and no default, not an error.
  EXPECT_EQ(host_->default_input(), std::nullopt);
}

TEST_F(PulseCaptureTest, DefaultConfigIsTheSourceSpecAsFloats) {
  // The name is left empty on purpose: the id alone has to be enough to find the source.
  auto cfg = host_->default_config(InputDevice{"tessorin_pipe", {}});
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->sample_rate, 48000u);
  EXPECT_EQ(cfg->channels, 2u);
  EXPECT_EQ(cfg->format, SampleFormat::F32);
  EXPECT_EQ(cfg->format_name, "f32");

  auto missing = host_->default_config(InputDevice{"no_such_source", {}});
  ASSERT_FALSE(missing);
  // The message must name the source asked for, both here and from open() below.
  EXPECT_NE(missing.error().find("no_such_source"), std::string::npos) << missing.error();
  Received got;
  auto stream = host_->open(InputDevice{"no_such_source", {}}, *cfg, got.callbacks());
  ASSERT_FALSE(stream);
  EXPECT_NE(stream.error().find("no_such_source"), std::string::npos) << stream.error();
  // This source exists, so the refusal can come only from the sample format, and the message has
  // to quote the format name.
  auto i32 = host_->open(InputDevice{"tessorin_pipe", {}}, StreamConfig{48000, 2, SampleFormat::Other, "i32"},
                         got.callbacks());
  ASSERT_FALSE(i32);
  EXPECT_NE(i32.error().find("i32"), std::string::npos) << i32.error();
}

struct FormatCase {
  SampleFormat format;
  // Serves both as the format name in the stream config and as the suffix of the test's name.
  const char* name;
  float tolerance;  // i16 loses what lies below one step
};

class PulseCaptureFormats : public PulseCaptureTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(PulseCaptureFormats, DeliversWhatWasWrittenInSmallBlocks) {
  const auto& c = GetParam();
  Received got;
  auto stream = host_->open(InputDevice{"tessorin_pipe", {}}, StreamConfig{48000, 2, c.format, c.name},
                            got.callbacks());
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  // Half a second is 24000 frames at 48000 Hz, or 48000 samples over both channels.
  const auto sent = stereo_sine(PulseDaemon::kRate / 2);  // 500 ms
  ASSERT_TRUE(testsupport::write_fifo(daemon_->fifo(), sent));
  ASSERT_TRUE(got.wait_for([&] { return got.samples.size() >= sent.size(); }))
      << "got " << got.samples.size() << " of " << sent.size();
  // The stream goes before the lock is taken: a callback still inside add() needs the mutex to
  // finish, so destroying the stream while holding it could deadlock. Afterwards the vectors no
  // longer change.
  stream->reset();

  std::lock_guard lock(got.m);
  // An exact count shows that no silence was put in front and nothing was repeated or lost.
  ASSERT_EQ(got.samples.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_NEAR(got.samples[i], sent[i], c.tolerance) << "sample " << i;
  }
  // Level events every 110 ms and 100 ms chunks need blocks well under that:
  // whole frames, none over 20 ms.
  for (std::size_t n : got.block_sizes) {
    EXPECT_EQ(n % 2, 0u);
    EXPECT_LE(n, kTwentyMs);
  }
  // Follows from the size limit: 48000 samples in blocks of at most 1920 need at least 25 blocks.
  EXPECT_GE(got.block_sizes.size(), sent.size() / kTwentyMs);
}

// The i16 case may be off by two steps of 1/32768, about 0.00006, because the floats are rounded
// to integers on their way through. The lambda turns the format name into the test suffix.
INSTANTIATE_TEST_SUITE_P(Formats, PulseCaptureFormats,
                         ::testing::Values(FormatCase{SampleFormat::F32, "f32", 1e-7f},
                                           FormatCase{SampleFormat::I16, "i16", 2.0f / 32768.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

// A source on a clock (the null sink's monitor) posts as often as its
// readers ask: left to the server the fragment is about two seconds.
TEST_F(PulseCaptureTest, ClockedSourceDeliversBlocksOfAboutTenMilliseconds) {
  // Monitors are left out of the device list, yet one can still be opened when its id is given.
  const InputDevice monitor{std::string(PulseDaemon::kNullSink) + ".monitor", {}};
  auto cfg = host_->default_config(monitor);
  ASSERT_TRUE(cfg) << cfg.error();
  Received got;
  auto stream = host_->open(monitor, *cfg, got.callbacks());
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  // Worked out from the reported config, not from kTwentyMs, since the sink behind the monitor
  // need not share the pipe source's format. Twenty-five of these make the half second awaited
  // below.
  const std::size_t per_20ms = cfg->sample_rate / 50 * cfg->channels;
  // Half a second of audio (the sink may first finish a long idle block).
  ASSERT_TRUE(got.wait_for([&] { return got.samples.size() >= per_20ms * 25; }, 8s))
      << "got " << got.samples.size() << " samples";
  stream->reset();
  std::lock_guard lock(got.m);
  for (std::size_t n : got.block_sizes) EXPECT_LE(n, per_20ms);
}

// What ends a running stream from outside: its source unloaded (held to
// it by name, the stream fails instead of moving to the default), or the
// server gone.
struct LossCase {
  // Used as the suffix of the test's name.
  const char* what;
  // True takes the whole daemon away; false unloads just the one source and leaves the default
  // source running.
  bool stop_server;
};

class PulseCaptureLoss : public PulseCaptureTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(PulseCaptureLoss, ReportsOnceThenNoMoreBlocks) {
  // A second microphone is used so that the default source survives the unloading. A stream that
  // moved over to it would go on delivering blocks and be caught.
  auto mic = daemon_->add_pipe_source("court_mic", "Court_Microphone");
  ASSERT_TRUE(mic) << mic.error();
  Received got;
  auto stream = host_->open(InputDevice{"court_mic", {}}, StreamConfig{48000, 2, SampleFormat::F32, "f32"},
                            got.callbacks());
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  const auto sent = stereo_sine(PulseDaemon::kRate / 10);
  ASSERT_TRUE(testsupport::write_fifo(mic->fifo, sent));
  // Waiting for the audio proves that the stream was running before its source is taken away.
  ASSERT_TRUE(got.wait_for([&] { return got.samples.size() >= sent.size(); }));

  if (GetParam().stop_server) {
    // Leaves daemon_ null, which the check further down uses to skip writing to a source that no
    // longer exists.
    daemon_.reset();
  } else {
    ASSERT_TRUE(daemon_->unload_module(mic->module));
  }
  ASSERT_TRUE(got.wait_for([&] { return !got.errors.empty(); }, 3s)) << "no error reported";
  // Taken after the error arrived; a block delivered later than that makes the final comparison
  // fail.
  const int calls = got.calls.load();
  if (daemon_) {
    ASSERT_TRUE(testsupport::write_fifo(daemon_->fifo(), sent));  // the default source still runs
  }
  // Gives a stream that wrongly carried on, or a second error report, time to show itself.
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(got.m);
    EXPECT_EQ(got.errors.size(), 1u);
    EXPECT_NE(got.errors[0].find("court_mic"), std::string::npos) << got.errors[0];
  }
  EXPECT_EQ(got.calls.load(), calls);
  // A lost stream cannot be started again; the caller has to open a new one.
  EXPECT_FALSE((*stream)->play());
  const auto t0 = Clock::now();
  stream->reset();
  // Destroying the stream must not wait for an answer from a server that may be gone.
  EXPECT_LT(Clock::now() - t0, 1s);
}

INSTANTIATE_TEST_SUITE_P(Loss, PulseCaptureLoss,
                         ::testing::Values(LossCase{"SourceUnloaded", false}, LossCase{"ServerStopped", true}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(PulseCaptureTest, NoCallbackAfterTheStreamIsDestroyed) {
  Received got;
  auto stream = host_->open(InputDevice{"tessorin_pipe", {}}, StreamConfig{48000, 2, SampleFormat::F32, "f32"},
                            got.callbacks());
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  std::atomic<bool> stop{false};
  // Audio keeps coming in while the stream is destroyed, so the silence afterwards cannot be put
  // down to an idle source.
  std::thread writer([&] {
    // Ten milliseconds of audio. The result of the write is ignored because the FIFO may fill up
    // once nobody records; the 100 ms limit brings the loop back to check the stop flag.
    const auto block = stereo_sine(PulseDaemon::kRate / 100);
    while (!stop) {
      (void)testsupport::write_fifo(daemon_->fifo(), block, 100ms);
      std::this_thread::sleep_for(5ms);
    }
  });
  // EXPECT and not ASSERT: returning early here would destroy a thread that was not joined, which
  // ends the whole test program.
  EXPECT_TRUE(got.wait_for([&] { return got.calls.load() >= 10; }));
  stream->reset();
  // Read right after reset() returns, so the destructor itself must have waited for a callback
  // under way.
  const int calls = got.calls.load();
  std::this_thread::sleep_for(300ms);
  stop = true;
  writer.join();
  EXPECT_EQ(got.calls.load(), calls);
  std::lock_guard lock(got.m);
  // Closing a stream on purpose must not be reported as a stream error.
  EXPECT_TRUE(got.errors.empty());
}

// Without a server every call answers at once: errors, and no default.
TEST(PulseCaptureNoServer, EveryCallFailsQuickly) {
  testsupport::TempDir dir;
  // The address points at a socket that does not exist, autospawn is off so that the client
  // library does not start a daemon, and the cookie path stays inside the temporary directory. All
  // three are set before the host is made.
  testsupport::ScopedEnv server("PULSE_SERVER", "unix:" + (dir / "absent").string());
  testsupport::ScopedEnv conf("PULSE_CLIENTCONFIG", dir.write("client.conf", "autospawn = no\n").string());
  testsupport::ScopedEnv cookie("PULSE_COOKIE", (dir / "cookie").string());
  auto host = court_audio::make_pulse_capture_host();
  const auto t0 = Clock::now();
  auto list = host->input_devices();
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().find("PulseAudio server unavailable"), std::string::npos) << list.error();
  // This call has no way to return an error, so an unreachable server looks the same as having no
  // microphone.
  EXPECT_EQ(host->default_input(), std::nullopt);
  EXPECT_FALSE(host->default_config(InputDevice{"tessorin_pipe", {}}));
  Received got;
  EXPECT_FALSE(host->open(InputDevice{"tessorin_pipe", {}}, StreamConfig{48000, 2, SampleFormat::F32, "f32"},
                          got.callbacks()));
  // One limit covers the four calls together.
  EXPECT_LT(Clock::now() - t0, 2s);
}

// A server that takes the connection but never answers costs the wait
// limit, not a hang.
TEST(PulseCaptureNoServer, SilentServerIsGivenUpWithinTheLimit) {
  testsupport::TempDir dir;
  const auto path = dir / "silent";
  proc_util::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // accept() is never called. The kernel completes connections from the listen backlog by itself,
  // so the client gets through and then waits for a reply that does not come.
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  testsupport::ScopedEnv server("PULSE_SERVER", "unix:" + path.string());
  testsupport::ScopedEnv conf("PULSE_CLIENTCONFIG", dir.write("client.conf", "autospawn = no\n").string());
  testsupport::ScopedEnv cookie("PULSE_COOKIE", (dir / "cookie").string());
  auto host = court_audio::make_pulse_capture_host();

  auto t0 = Clock::now();
  auto list = host->input_devices();
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().find("did not answer"), std::string::npos) << list.error();
  EXPECT_LT(Clock::now() - t0, 5s);
  // The clock starts again because open() is allowed a wait of its own.
  t0 = Clock::now();
  Received got;
  EXPECT_FALSE(host->open(InputDevice{"tessorin_pipe", {}}, StreamConfig{48000, 2, SampleFormat::F32, "f32"},
                          got.callbacks()));
  EXPECT_LT(Clock::now() - t0, 5s);
}

}  // namespace
