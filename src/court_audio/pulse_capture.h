// The capture layer on PulseAudio (or PipeWire's Pulse server), through
// libpulse's threaded main loop.
//
// - Devices are the server's sources that are not the monitor of a sink:
//   `id` is the source name, `name` its description (none when it has none).
// - default_input() is the server's default source; none when the server
//   cannot be reached, has no default, or its default is a monitor.
// - default_config() is the source's rate and channel count as F32 samples
//   (the server converts whatever the hardware delivers).
// - open() records in fragments of about 10 ms. A device given by name is
//   held to that source: when it disappears, `on_error` is called once and
//   no more blocks arrive. Only F32 and I16 streams can be opened.
// - Each call makes its own connection; every exchange with the server is
//   bounded (3 s), so an absent or silent server gives an error, never a
//   hang. The server is found from the environment as libpulse reads it
//   (PULSE_SERVER, XDG_RUNTIME_DIR); none is ever started.
#pragma once

#include <memory>

#include "court_audio/capture.h"

namespace court_audio {

std::shared_ptr<CaptureHost> make_pulse_capture_host();

}  // namespace court_audio
