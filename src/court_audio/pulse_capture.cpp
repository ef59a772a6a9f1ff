// Placeholder until the PulseAudio layer lands: no default device, and the
// device list answers that capture is not built.
#include "court_audio/pulse_capture.h"

namespace court_audio {

namespace {

class UnbuiltHost : public CaptureHost {
 public:
  std::optional<InputDevice> default_input() override { return std::nullopt; }
  std::expected<std::vector<InputDevice>, std::string> input_devices() override {
    return std::unexpected("PulseAudio capture not built");
  }
  std::expected<StreamConfig, std::string> default_config(const InputDevice&) override {
    return std::unexpected("PulseAudio capture not built");
  }
  std::expected<std::unique_ptr<InputStream>, std::string> open(const InputDevice&, const StreamConfig&,
                                                                StreamCallbacks) override {
    return std::unexpected("PulseAudio capture not built");
  }
};

}  // namespace

std::shared_ptr<CaptureHost> make_pulse_capture_host() { return std::make_shared<UnbuiltHost>(); }

}  // namespace court_audio
