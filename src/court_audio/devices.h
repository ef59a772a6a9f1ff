// The microphone list of the settings screen and the choice of a session's
// input device. Devices are known by name only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "court_audio/capture.h"
#include "util/json.h"

namespace court_audio {

struct CourtInputDevice {
  std::string id;  // the name
  std::string name;
  bool is_default = false;
};

// The three keys in their order.
util::OrderedJson to_json(const CourtInputDevice& d);
util::OrderedJson to_json(const std::vector<CourtInputDevice>& list);

// Input devices with a readable name, the default one first, then by name in
// byte order (equal names keep the host's order). Empty when the host cannot
// enumerate. Never fails.
std::vector<CourtInputDevice> list_input_devices(CaptureHost& host);

// The first device whose name equals the trimmed `name`; the system default
// when no name is given, it is blank or "default", nothing matches or the
// devices cannot be enumerated; none without any device.
std::optional<InputDevice> select_input_device(CaptureHost& host, const std::optional<std::string>& name);

}  // namespace court_audio
