// The one model download control of the process: whether a download (or a
// removal) holds the models folder, the cancel request, and the manifest the
// download, the status and the local server read.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "court_models/manifest.h"

namespace court_models {

class CourtModelDownloadControl {
 public:
  CourtModelDownloadControl() : manifest_(CourtModelManifest::builtin()) {}

  // Set while a download (or a removal) holds the models folder.
  std::atomic<bool> downloading{false};
  // Asks a running download to stop between two reads.
  std::atomic<bool> cancel{false};

  CourtModelManifest manifest() const {
    std::lock_guard<std::mutex> l(mutex_);
    return manifest_;
  }
  void set_manifest(CourtModelManifest m) {
    std::lock_guard<std::mutex> l(mutex_);
    manifest_ = std::move(m);
  }

 private:
  mutable std::mutex mutex_;
  CourtModelManifest manifest_;
};

// The `downloading` flag taken in one compare-and-swap and given back when
// the claim ends, whatever way the holder leaves.
class DownloadClaim {
 public:
  // Nothing when another holder has the flag.
  static std::optional<DownloadClaim> take(CourtModelDownloadControl& control) {
    bool expected = false;
    if (!control.downloading.compare_exchange_strong(expected, true)) return std::nullopt;
    return DownloadClaim(&control);
  }
  DownloadClaim(DownloadClaim&& o) noexcept : control_(std::exchange(o.control_, nullptr)) {}
  DownloadClaim& operator=(DownloadClaim&&) = delete;
  ~DownloadClaim() {
    if (control_ != nullptr) control_->downloading.store(false);
  }

 private:
  explicit DownloadClaim(CourtModelDownloadControl* c) : control_(c) {}
  CourtModelDownloadControl* control_;
};

}  // namespace court_models
