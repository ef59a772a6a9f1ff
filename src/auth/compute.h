// Credentials of the hosted compute: an OpenAI-compatible endpoint under
// "/v1/llm" of a service gateway that takes the account's access token as key.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace auth {

struct ManagedComputeCredentials {
  std::string base_url;  // "<gateway>/v1/llm"
  std::string api_key;   // the account's access token
};

// Seconds since 1970; the system clock unless a test fixes the time.
using EpochClock = std::function<std::int64_t()>;
std::int64_t system_epoch_seconds();

// Renews the session first when the access token expires within 120 s of
// `now()` (or only a refresh token is stored), picks the gateway
// (`force_domestic` is the data-residency lock) and keeps the token on a
// gateway that accepts it. Fails when no session is stored or the renewal
// left no access token; a failed renewal otherwise returns the stored token
// as it is.
std::expected<ManagedComputeCredentials, std::string> get_managed_compute_credentials(
    bool force_domestic, const EpochClock& now = system_epoch_seconds);

}  // namespace auth
