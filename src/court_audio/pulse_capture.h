// The capture layer on a PulseAudio (or PipeWire-Pulse) server.
#pragma once

#include <memory>

#include "court_audio/capture.h"

namespace court_audio {

// A host that talks to the user's sound server when it is used; creating it
// connects to nothing.
std::shared_ptr<CaptureHost> make_pulse_capture_host();

}  // namespace court_audio
