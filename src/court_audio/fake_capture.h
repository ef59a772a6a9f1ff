// A scripted capture host for tests and the headless driver: devices with
// any sample format, a signal delivered in blocks from a thread of its own,
// failures on open or play, a slow open, stream errors and a device that
// goes away.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "court_audio/capture.h"
#include "util/json.h"

namespace court_audio {

// A stretch of the delivered signal: a sine of `frequency` Hz (0: a constant)
// at `amplitude`, the same on every channel.
struct FakeSegment {
  double seconds = 0.0;
  double amplitude = 0.0;
  double frequency = 440.0;
};

struct FakeDevice {
  std::string id;
  std::optional<std::string> name;  // none: unreadable
  StreamConfig config{48000, 2, SampleFormat::F32, "f32"};
  std::optional<std::string> config_error;
  std::optional<std::string> open_error;
  std::optional<std::string> play_error;
  std::chrono::milliseconds open_delay{0};
  std::vector<FakeSegment> signal;
  std::chrono::milliseconds block{10};
  // 1: real time; 4: four times faster; 0: as fast as the callback runs.
  double speed = 1.0;
  // Reported to the error handler once the signal has been delivered.
  std::vector<std::string> errors_after_signal;
};

struct FakeScript {
  std::vector<FakeDevice> devices;
  std::optional<std::string> default_id;  // none: no default device
  std::optional<std::string> enumeration_error;
};

// Reads a script from JSON: {"devices": [{"id", "name", "rate", "channels",
// "format": "f32"|"i16"|"u16"|other name, "config_error", "open_error",
// "play_error", "open_delay_ms", "block_ms", "speed", "signal": [{"seconds",
// "amplitude", "frequency"}], "errors_after_signal": [..]}], "default": id,
// "enumeration_error": text}.
std::expected<FakeScript, std::string> fake_script_from_json(const util::Json& j);

class FakeCaptureHost : public CaptureHost {
 public:
  explicit FakeCaptureHost(FakeScript script);
  ~FakeCaptureHost() override;

  std::optional<InputDevice> default_input() override;
  std::expected<std::vector<InputDevice>, std::string> input_devices() override;
  std::expected<StreamConfig, std::string> default_config(const InputDevice& device) override;
  std::expected<std::unique_ptr<InputStream>, std::string> open(const InputDevice& device,
                                                                const StreamConfig& config,
                                                                StreamCallbacks callbacks) override;

  // Reports `error` to the error handler of every open stream of the device
  // and stops its delivery, as a device that disappears.
  void disconnect(const std::string& device_id, const std::string& error);

  int opens() const;          // streams opened so far
  int open_streams() const;   // streams not yet closed
  // Frames delivered so far over every stream.
  std::uint64_t frames_delivered() const;
  // Waits until `frames` frames have been delivered; false at the deadline.
  bool wait_for_frames(std::uint64_t frames, std::chrono::milliseconds limit);
  // Waits until the error handlers have returned from `errors` reports over
  // every stream; false at the deadline.
  bool wait_for_errors(int errors, std::chrono::milliseconds limit);

  struct Shared;

 private:
  FakeScript script_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace court_audio
