/*
 * Builds the progress event and emits it through the application handle. The download and failure
 * helpers both go through emit_progress, so the percent limit is applied in one place. Downloading
 * ends at 86, which leaves the range above it to the pipeline's later stages.
 */
#include "updater/progress.h"

#include <algorithm>
#include <cmath>

#include "util/numbers.h"

namespace updater {

util::OrderedJson OtaProgressEvent::to_json() const {
  return {{"stage", stage},     {"downloaded_bytes", downloaded_bytes}, {"total_bytes", total_bytes},
          {"percent", percent}, {"message", message},                   {"error", util::or_null(error)}};
}

void emit_progress(state::AppHandle& handle, const std::string& stage, std::uint64_t downloaded, std::uint64_t total,
                   double percent, const std::string& message, std::optional<std::string> error) {
  // Written as a negation to catch NaN as well: it fails every comparison and so becomes 0.
  if (!(percent >= 0)) percent = 0;
  OtaProgressEvent e{stage, downloaded, total, std::min(percent, 100.0), message, std::move(error)};
  handle.emit(kOtaProgressEvent, e.to_json());
}

void emit_receiving(state::AppHandle& handle, std::uint64_t received, std::uint64_t total) {
  // An unknown total would mean dividing by zero below.
  if (total == 0) {
    emit_progress(handle, "downloading", received, 0, 45, "正在下载更新包 (" + util::mebibytes_text(received) + " MB)…");
    return;
  }
  // Computed in doubles, as integer division would give 0 until the end. 50 of 200 bytes gives
  // 0.25 * 86 = 21.5.
  double share = static_cast<double>(received) / static_cast<double>(total) * 86.0;
  emit_progress(handle, "downloading", received, total, std::clamp(share, 1.0, 86.0),
                "正在下载更新包 (" + util::mebibytes_text(received) + " MB / " + util::mebibytes_text(total) + " MB)…");
}

void emit_failed(state::AppHandle& handle, const std::string& message) {
  emit_progress(handle, "failed", 0, 0, 0, message, message);
}

}  // namespace updater
