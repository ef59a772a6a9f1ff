// Which capture host a new application state uses: the PulseAudio one,
// unless a test driver installed a factory of its own before start-up.
#pragma once

#include <functional>
#include <memory>

#include "court_audio/capture.h"

namespace court_audio {

using CaptureHostFactory = std::function<std::shared_ptr<CaptureHost>()>;

// Call before the application state is created (not thread-safe against
// make_default_capture_host).
void set_default_capture_host_factory(CaptureHostFactory factory);
std::shared_ptr<CaptureHost> make_default_capture_host();

}  // namespace court_audio
