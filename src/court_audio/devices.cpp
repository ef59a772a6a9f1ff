/*
 * Builds the sorted microphone list and picks a session's device, matching by name since the
 * host's own id is not passed on.
 */
#include "court_audio/devices.h"

#include <algorithm>

#include "util/text.h"

namespace court_audio {

util::OrderedJson to_json(const CourtInputDevice& d) {
  util::OrderedJson j;
  j["id"] = d.id;
  j["name"] = d.name;
  j["is_default"] = d.is_default;
  return j;
}

util::OrderedJson to_json(const std::vector<CourtInputDevice>& list) {
  util::OrderedJson out = util::OrderedJson::array();
  for (const auto& d : list) out.push_back(to_json(d));
  return out;
}

std::vector<CourtInputDevice> list_input_devices(CaptureHost& host) {
  std::optional<std::string> default_name;
  // An unreadable default name leaves every entry unmarked.
  if (auto d = host.default_input()) default_name = d->name;
  std::vector<CourtInputDevice> out;
  auto devices = host.input_devices();
  if (!devices) return out;
  for (const auto& d : *devices) {
    if (!d.name) continue;
    // Devices sharing the default's name are all marked as default.
    out.push_back({*d.name, *d.name, default_name && *d.name == *default_name});
  }
  std::ranges::stable_sort(out, [](const CourtInputDevice& a, const CourtInputDevice& b) {
    if (a.is_default != b.is_default) return a.is_default;
    return a.name < b.name;
  });
  return out;
}

std::optional<InputDevice> select_input_device(CaptureHost& host, const std::optional<std::string>& name) {
  // A missing name becomes an empty string, so it takes the same path as a blank one.
  const std::string wanted = name ? util::trim(*name) : std::string();
  if (!wanted.empty() && wanted != "default") {
    if (auto devices = host.input_devices()) {
      for (const auto& d : *devices)
        if (d.name && *d.name == wanted) return d;
    }
  }
  // A named device that has vanished ends up here too, so callers may get a different device than
  // they asked for.
  return host.default_input();
}

}  // namespace court_audio
