// The progress event of the court model download, "court-model-download-progress".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "state/app_handle.h"
#include "util/json.h"

namespace court_models {

inline constexpr const char* kDownloadProgressEvent = "court-model-download-progress";

struct CourtDownloadProgressEvent {
  std::string stage;
  std::string label;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  double percent = 0;
  std::uint64_t speed_bps = 0;
  std::optional<std::string> error;
  util::OrderedJson to_json() const;
};

// Sends the event to the front end; a failure to send is ignored.
void emit_progress(state::AppHandle& handle, const CourtDownloadProgressEvent& event);

// `part` ÷ `whole` × `scale`, capped at `cap`; `if_empty` when `whole` is 0.
double share_percent(std::uint64_t part, std::uint64_t whole, double scale, double cap, double if_empty);

}  // namespace court_models
