/*
 * Plays scripted devices through the capture interface. Opening a device creates a stream state,
 * and play starts a thread that synthesizes the signal block by block and calls the stream's
 * callbacks. Stopping and disconnecting only set a flag under the stream's mutex and wake that
 * thread, which then ends its own delivery. Counters for all streams sit in one shared block with
 * its own mutex and condition variable, on which the wait methods sleep. The JSON reader at the
 * end builds the scripts.
 */
#include "court_audio/fake_capture.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>

namespace court_audio {

// Owned jointly by the host and its streams, so a stream may outlive the host and still update the
// counters.
struct FakeCaptureHost::Shared {
  mutable std::mutex mutex;
  std::condition_variable changed;
  int opens = 0;
  int open_streams = 0;
  std::uint64_t frames = 0;
  int errors = 0;
  struct Stream;
  // Weak references let disconnect find streams without keeping closed ones alive.
  std::vector<std::weak_ptr<Stream>> streams;
};

// One open stream: its delivery thread runs from play() to the destructor.
struct FakeCaptureHost::Shared::Stream {
  // A copy of the scripted device, so the delivery thread never reads the host's script.
  FakeDevice device;
  StreamConfig config;
  StreamCallbacks callbacks;
  std::mutex mutex;
  std::condition_variable wake;
  // The mutex guards stop and gone. The device, config and callbacks are set before the thread
  // starts and are not changed afterwards.
  bool stop = false;
  std::optional<std::string> gone;  // a disconnect to report
};

namespace {

using Shared = FakeCaptureHost::Shared;
using StreamState = Shared::Stream;

void deliver_block(StreamState& s, std::uint64_t first_frame, std::size_t frames, double amplitude,
                   double frequency) {
  const std::uint32_t ch = std::max<std::uint32_t>(1, s.config.channels);
  const double rate = std::max<std::uint32_t>(1, s.config.sample_rate);
  std::vector<float> v(frames * ch);
  for (std::size_t f = 0; f < frames; ++f) {
    // Time counts from the stream's first frame, not the block's, so a sine runs on without a
    // phase jump between blocks.
    double t = static_cast<double>(first_frame + f) / rate;
    double x = frequency > 0 ? amplitude * std::sin(2 * std::numbers::pi * frequency * t) : amplitude;
    std::fill_n(v.begin() + static_cast<std::ptrdiff_t>(f * ch), ch, static_cast<float>(x));
  }
  switch (s.config.format) {
    case SampleFormat::F32:
      if (s.callbacks.on_f32) s.callbacks.on_f32(v);
      break;
    case SampleFormat::I16: {
      std::vector<std::int16_t> out(v.size());
      // The clamp matters at full scale: 1.0 becomes 32768, one more than the type holds, and is
      // cut to 32767.
      for (std::size_t i = 0; i < v.size(); ++i)
        out[i] = static_cast<std::int16_t>(std::clamp(std::lround(v[i] * 32768.0), -32768L, 32767L));
      if (s.callbacks.on_i16) s.callbacks.on_i16(out);
      break;
    }
    case SampleFormat::U16: {
      std::vector<std::uint16_t> out(v.size());
      // Shifts the signed value up by 32768: 0.0 gives 32768, -1.0 gives 0, and 1.0 gives 65536,
      // which is cut to 65535.
      for (std::size_t i = 0; i < v.size(); ++i)
        out[i] = static_cast<std::uint16_t>(std::clamp(std::lround(v[i] * 32768.0) + 32768L, 0L, 65535L));
      if (s.callbacks.on_u16) s.callbacks.on_u16(out);
      break;
    }
    // No callback fits, yet run_delivery still counts these frames as delivered.
    case SampleFormat::Other:
      break;
  }
}

// Waits until `until` or a stop or disconnect; false when delivery must end.
bool pace(StreamState& s, std::chrono::steady_clock::time_point until) {
  std::unique_lock l(s.mutex);
  // The predicate is tested even when the deadline has passed, so unpaced delivery also notices a
  // stop.
  s.wake.wait_until(l, until, [&] { return s.stop || s.gone; });
  return !s.stop && !s.gone;
}

// Hands `error` to the stream's error handler, then counts it as reported.
void report_error(StreamState& s, Shared& shared, const std::string& error) {
  // No lock is held during the handler, so it may call the host's counters. Counting afterwards
  // means a waiter sees only finished reports.
  if (s.callbacks.on_error) s.callbacks.on_error(error);
  {
    std::lock_guard l(shared.mutex);
    ++shared.errors;
  }
  shared.changed.notify_all();
}

void report_gone(StreamState& s, Shared& shared) {
  std::optional<std::string> gone;
  {
    std::lock_guard l(s.mutex);
    // Copied under the lock so that the handler runs without it. After a plain stop there is
    // nothing to report.
    gone = s.gone;
  }
  if (gone) report_error(s, shared, *gone);
}

void run_delivery(StreamState& s, Shared& shared) {
  const double rate = std::max<std::uint32_t>(1, s.config.sample_rate);
  // At 48000 Hz a 10 ms block is 480 frames. The minimum of 1 keeps the loop below advancing when
  // the block length rounds down to zero.
  const auto block_frames = std::max<std::size_t>(
      1, static_cast<std::size_t>(rate * static_cast<double>(s.device.block.count()) / 1000.0));
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t done = 0;
  for (const auto& seg : s.device.signal) {
    // A segment of 0.025 s at 48000 Hz is 1200 frames, sent as 480, 480 and 240. Blocks never span
    // two segments.
    const auto total = static_cast<std::uint64_t>(std::llround(seg.seconds * rate));
    for (std::uint64_t at = 0; at < total;) {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block_frames, total - at));
      if (s.device.speed > 0) {
        // Each due time is measured from the start, so a slow callback does not push back the
        // whole schedule. After 480 frames at 48000 Hz and speed 4, the next block is due at 2.5
        // ms.
        auto due = std::chrono::duration<double>(static_cast<double>(done) / rate / s.device.speed);
        if (!pace(s, start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(due))) {
          report_gone(s, shared);
          return;
        }
      } else if (!pace(s, std::chrono::steady_clock::now())) {
        report_gone(s, shared);
        return;
      }
      deliver_block(s, done, n, seg.amplitude, seg.frequency);
      at += n;
      done += n;
      {
        // Counted after the callback returns, so wait_for_frames wakes only once the block has
        // been handled.
        std::lock_guard l(shared.mutex);
        shared.frames += n;
      }
      shared.changed.notify_all();
    }
  }
  // A disconnect during the signal returns earlier and skips these errors.
  for (const auto& e : s.device.errors_after_signal) report_error(s, shared, e);
  // The thread stays after the signal so that a later disconnect can still be reported.
  std::unique_lock l(s.mutex);
  s.wake.wait(l, [&] { return s.stop || s.gone; });
  // report_gone takes the same non-recursive mutex, so it must be released first.
  l.unlock();
  report_gone(s, shared);
}

class FakeStream : public InputStream {
 public:
  FakeStream(std::shared_ptr<StreamState> state, std::shared_ptr<Shared> shared)
      : state_(std::move(state)), shared_(std::move(shared)) {}
  // Joining before the count drops ensures that no callback runs once the stream is gone. It also
  // means a stream must not be destroyed from its own callback. A stream that was never played has
  // no thread to join.
  ~FakeStream() override {
    {
      std::lock_guard l(state_->mutex);
      state_->stop = true;
    }
    state_->wake.notify_all();
    if (thread_.joinable()) thread_.join();
    {
      std::lock_guard l(shared_->mutex);
      --shared_->open_streams;
    }
    shared_->changed.notify_all();
  }
  std::expected<void, std::string> play() override {
    if (state_->device.play_error) return std::unexpected(*state_->device.play_error);
    // A repeated play does nothing, even after the signal has ended, because the thread stays
    // joinable until the destructor. The thread shares ownership of everything it uses.
    if (!thread_.joinable()) thread_ = std::thread([s = state_, sh = shared_] { run_delivery(*s, *sh); });
    return {};
  }

 private:
  std::shared_ptr<StreamState> state_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// The first of several devices with the same id wins. The pointer leads into the script and holds
// only while its device list is unchanged.
const FakeDevice* find_device(const FakeScript& script, const std::string& id) {
  for (const auto& d : script.devices)
    if (d.id == id) return &d;
  return nullptr;
}

InputDevice as_input(const FakeDevice& d) { return InputDevice{d.id, d.name}; }

}  // namespace

FakeCaptureHost::FakeCaptureHost(FakeScript script)
    : script_(std::move(script)), shared_(std::make_shared<Shared>()) {}

FakeCaptureHost::~FakeCaptureHost() = default;

std::optional<InputDevice> FakeCaptureHost::default_input() {
  if (!script_.default_id) return std::nullopt;
  // A default id that matches no device counts as having no default.
  const FakeDevice* d = find_device(script_, *script_.default_id);
  if (d == nullptr) return std::nullopt;
  return as_input(*d);
}

std::expected<std::vector<InputDevice>, std::string> FakeCaptureHost::input_devices() {
  if (script_.enumeration_error) return std::unexpected(*script_.enumeration_error);
  std::vector<InputDevice> out;
  for (const auto& d : script_.devices) out.push_back(as_input(d));
  return out;
}

std::expected<StreamConfig, std::string> FakeCaptureHost::default_config(const InputDevice& device) {
  const FakeDevice* d = find_device(script_, device.id);
  if (d == nullptr) return std::unexpected("no such device: " + device.id);
  if (d->config_error) return std::unexpected(*d->config_error);
  return d->config;
}

std::expected<std::unique_ptr<InputStream>, std::string> FakeCaptureHost::open(const InputDevice& device,
                                                                               const StreamConfig& config,
                                                                               StreamCallbacks callbacks) {
  const FakeDevice* d = find_device(script_, device.id);
  if (d == nullptr) return std::unexpected("no such device: " + device.id);
  // The delay is slept without a lock, so the counters stay readable during a slow open.
  if (d->open_delay.count() > 0) std::this_thread::sleep_for(d->open_delay);
  {
    std::lock_guard l(shared_->mutex);
    // Attempts that fail with open_error are counted as well, but unknown devices are not.
    ++shared_->opens;
  }
  if (d->open_error) return std::unexpected(*d->open_error);
  auto state = std::make_shared<StreamState>();
  state->device = *d;
  // The caller's config drives the delivery, even where it differs from the scripted one.
  state->config = config;
  state->callbacks = std::move(callbacks);
  {
    std::lock_guard l(shared_->mutex);
    ++shared_->open_streams;
    // Entries of destroyed streams are cleared at each open, which keeps the list from growing.
    std::erase_if(shared_->streams, [](const auto& w) { return w.expired(); });
    shared_->streams.push_back(state);
  }
  return std::make_unique<FakeStream>(std::move(state), shared_);
}

void FakeCaptureHost::disconnect(const std::string& device_id, const std::string& error) {
  // Streams are collected under the shared lock and flagged after it is released, so the two kinds
  // of mutex are never held together. The strong references keep each state alive meanwhile.
  std::vector<std::shared_ptr<StreamState>> hit;
  {
    std::lock_guard l(shared_->mutex);
    for (const auto& w : shared_->streams)
      if (auto s = w.lock(); s && s->device.id == device_id) hit.push_back(std::move(s));
  }
  for (auto& s : hit) {
    {
      std::lock_guard l(s->mutex);
      // The first error is kept if a device is disconnected twice. The stream still counts as open
      // until it is destroyed.
      if (!s->gone) s->gone = error;
    }
    s->wake.notify_all();
  }
}

int FakeCaptureHost::opens() const {
  std::lock_guard l(shared_->mutex);
  return shared_->opens;
}

int FakeCaptureHost::open_streams() const {
  std::lock_guard l(shared_->mutex);
  return shared_->open_streams;
}

std::uint64_t FakeCaptureHost::frames_delivered() const {
  std::lock_guard l(shared_->mutex);
  return shared_->frames;
}

bool FakeCaptureHost::wait_for_frames(std::uint64_t frames, std::chrono::milliseconds limit) {
  std::unique_lock l(shared_->mutex);
  // The total runs over the host's lifetime and is never reset, so a later wait must add to the
  // earlier count.
  return shared_->changed.wait_for(l, limit, [&] { return shared_->frames >= frames; });
}

bool FakeCaptureHost::wait_for_errors(int errors, std::chrono::milliseconds limit) {
  std::unique_lock l(shared_->mutex);
  return shared_->changed.wait_for(l, limit, [&] { return shared_->errors >= errors; });
}

}  // namespace court_audio

namespace court_audio {

namespace {

std::optional<std::string> opt_text(const util::Json& j, const char* key) {
  auto it = j.find(key);
  // A value of another type, null included, is treated as absent rather than as an error.
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

SampleFormat format_of(const std::string& name) {
  if (name == "f32") return SampleFormat::F32;
  if (name == "i16") return SampleFormat::I16;
  if (name == "u16") return SampleFormat::U16;
  // An unknown name such as "i32" is still kept in format_name for messages.
  return SampleFormat::Other;
}

// Missing keys take the defaults given here, while a value of the wrong type throws and is caught
// by fake_script_from_json.
FakeDevice device_from_json(const util::Json& d) {
  FakeDevice dev;
  dev.id = d.value("id", "");
  dev.name = opt_text(d, "name");
  dev.config.sample_rate = d.value("rate", 48000u);
  dev.config.channels = d.value("channels", 2u);
  dev.config.format_name = d.value("format", "f32");
  dev.config.format = format_of(dev.config.format_name);
  dev.config_error = opt_text(d, "config_error");
  dev.open_error = opt_text(d, "open_error");
  dev.play_error = opt_text(d, "play_error");
  dev.open_delay = std::chrono::milliseconds(d.value("open_delay_ms", 0));
  dev.block = std::chrono::milliseconds(d.value("block_ms", 10));
  dev.speed = d.value("speed", 1.0);
  for (const auto& s : d.value("signal", util::Json::array()))
    dev.signal.push_back({s.value("seconds", 0.0), s.value("amplitude", 0.0), s.value("frequency", 440.0)});
  for (const auto& e : d.value("errors_after_signal", util::Json::array()))
    if (e.is_string()) dev.errors_after_signal.push_back(e.get<std::string>());
  return dev;
}

}  // namespace

std::expected<FakeScript, std::string> fake_script_from_json(const util::Json& j) {
  if (!j.is_object()) return std::unexpected("capture script: not an object");
  FakeScript script;
  // One malformed device rejects the whole script. The optional texts below need no guard because
  // opt_text ignores wrong types.
  try {
    for (const auto& d : j.value("devices", util::Json::array())) script.devices.push_back(device_from_json(d));
  } catch (const util::Json::exception& e) {
    return std::unexpected(std::string("capture script: ") + e.what());
  }
  script.default_id = opt_text(j, "default");
  script.enumeration_error = opt_text(j, "enumeration_error");
  return script;
}

}  // namespace court_audio
