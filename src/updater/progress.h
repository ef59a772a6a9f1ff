// The "ota-progress" event: stages, percents and messages of an update.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "state/app_handle.h"

namespace updater {

inline constexpr const char* kOtaProgressEvent = "ota-progress";

struct OtaProgressEvent {
  std::string stage;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  double percent = 0;  // kept within 0 to 100
  std::string message;
  std::optional<std::string> error;  // set on "failed" only

  util::OrderedJson to_json() const;
};

// Emits the event with the percent limited to 0..100; a failed emission is
// ignored.
void emit_progress(state::AppHandle& handle, const std::string& stage, std::uint64_t downloaded, std::uint64_t total,
                   double percent, const std::string& message, std::optional<std::string> error = std::nullopt);

// "downloading" while bytes arrive: the share of `total` times 86 within
// 1..86 (45 when the total is unknown) and the megabyte message.
void emit_receiving(state::AppHandle& handle, std::uint64_t received, std::uint64_t total);

// "failed" with the message in both `message` and `error`.
void emit_failed(state::AppHandle& handle, const std::string& message);

}  // namespace updater
