// The release check: asks the update gateways in order whether a newer
// signed release exists and verifies what one of them offers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "updater/config.h"
#include "updater/manifest.h"
#include "util/json.h"

namespace updater {

struct UpdateCheckResult {
  std::string current_version;
  std::optional<std::string> latest_version;
  bool update_available = false;
  bool force_update = false;
  std::string release_notes;
  std::uint64_t dmg_size_bytes = 0;
  std::optional<std::int64_t> published_at;
  std::string gateway_used;
  bool prefer_cn_mirrors = false;
  std::optional<SignedReleaseManifest> manifest;  // only when an update is available
  std::int64_t checked_at = 0;

  util::OrderedJson to_json() const;
};

// GET <gateway>/v1/releases/latest?platform=..&current_version=.. on each
// gateway of auth::ordered_ota_gateways(domestic_only) until one answers with
// JSON (a 404 is "no release"); transport failures, other statuses and
// bodies that are not JSON (or exceed 1 MiB) pass to the next gateway and
// the last such message is the answer when all fail. A manifest that the
// answering gateway returns is verified with `config`; any problem with it
// ends the check with its message.
std::expected<UpdateCheckResult, std::string> check_for_update(bool domestic_only, const UpdateConfig& config);

}  // namespace updater
