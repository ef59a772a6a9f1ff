/*
 * Turns progress records into JSON events and computes the percentages they carry.
 */
#include "court_models/progress.h"

#include <algorithm>

namespace court_models {

util::OrderedJson CourtDownloadProgressEvent::to_json() const {
  util::OrderedJson j;
  j["stage"] = stage;
  j["label"] = label;
  j["downloaded_bytes"] = downloaded_bytes;
  j["total_bytes"] = total_bytes;
  j["percent"] = percent;
  j["speed_bps"] = speed_bps;
  // The key is present even without an error, with null as its value.
  j["error"] = error ? util::OrderedJson(*error) : util::OrderedJson(nullptr);
  return j;
}

void emit_progress(state::AppHandle& handle, const CourtDownloadProgressEvent& event) {
  (void)handle.emit(kDownloadProgressEvent, event.to_json());
}

double share_percent(std::uint64_t part, std::uint64_t whole, double scale, double cap, double if_empty) {
  // Avoids dividing by zero. Otherwise 1 of 4 at scale 100 gives 25, and a part larger than the
  // whole stops at `cap`.
  if (whole == 0) return if_empty;
  return std::min(static_cast<double>(part) / static_cast<double>(whole) * scale, cap);
}

}  // namespace court_models
