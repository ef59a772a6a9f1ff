/*
 * Supplies the process-wide capture host, from an installed factory if there is one and otherwise
 * from PulseAudio.
 */
#include "court_audio/host_choice.h"

#include "court_audio/pulse_capture.h"

namespace court_audio {

namespace {
CaptureHostFactory& factory_slot() {
  static CaptureHostFactory factory;
  return factory;
}
}  // namespace

void set_default_capture_host_factory(CaptureHostFactory factory) { factory_slot() = std::move(factory); }

std::shared_ptr<CaptureHost> make_default_capture_host() {
  // An empty factory tests false, so setting one restores the PulseAudio host.
  if (auto& f = factory_slot()) return f();
  return make_pulse_capture_host();
}

}  // namespace court_audio
