// The audio capture layer: lists input devices, reads a device's default
// input configuration and opens an input stream that calls back with
// interleaved blocks on the layer's own audio thread. Two implementations:
// PulseAudio (pulse_capture.h) and a scripted one for tests.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace court_audio {

enum class SampleFormat { F32, I16, U16, Other };

struct InputDevice {
  std::string id;                   // the layer's own handle (a source name)
  std::optional<std::string> name;  // what users see; none when unreadable
};

struct StreamConfig {
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  SampleFormat format = SampleFormat::F32;
  std::string format_name;  // e.g. "f32", "i16", "i32": named in messages
};

// Called on the layer's audio thread. Only the callback of the stream's
// format is called; `on_error` gets stream errors and a vanished device.
struct StreamCallbacks {
  std::function<void(std::span<const float>)> on_f32;
  std::function<void(std::span<const std::int16_t>)> on_i16;
  std::function<void(std::span<const std::uint16_t>)> on_u16;
  std::function<void(const std::string&)> on_error;
};

// An open stream; destroying it stops and closes it (no callback runs after
// the destructor returns).
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual std::expected<void, std::string> play() = 0;
};

class CaptureHost {
 public:
  virtual ~CaptureHost() = default;
  // The system's default input device; none when there is none.
  virtual std::optional<InputDevice> default_input() = 0;
  // Input-capable devices in the host's order; an error when they cannot be
  // enumerated.
  virtual std::expected<std::vector<InputDevice>, std::string> input_devices() = 0;
  virtual std::expected<StreamConfig, std::string> default_config(const InputDevice& device) = 0;
  virtual std::expected<std::unique_ptr<InputStream>, std::string> open(
      const InputDevice& device, const StreamConfig& config, StreamCallbacks callbacks) = 0;
};

}  // namespace court_audio
