// The account status record shown by the front end, the gateway setting,
// the local logout and the reading of a session token's expiry.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "auth/account_state.h"
#include "util/json.h"

namespace auth {

struct LocalAuthStatus {
  bool logged_in = false;
  std::string device_hash;
  std::string device_name;
  std::string platform;
  std::string api_base_url;
  std::string gateway_mode;
  std::optional<std::string> detected_country;
  std::string gateway_region_label;
  util::OrderedJson to_json() const;
};

// The status of a state; sends nothing, writes nothing, never fails. The
// tokens never appear in it.
LocalAuthStatus build_local_status(const PersistedAuthState& state);

// Checks a gateway address the user typed (already trimmed of white space and
// trailing "/"): https, or http to a loopback host only; an authority that
// clients read differently is "模型接口地址无效: {url}" (the gateway is also the
// hosted compute's model endpoint). The error is the user-facing refusal.
std::expected<void, std::string> check_gateway_address(const std::string& url);

// Switches to "auto" for an empty text or "auto" (ASCII case ignored; the
// cache is emptied and the gateway detected afresh), or to "manual" with the
// address; answers the status of the saved state. Refuses any other text
// without touching the file; a save failure is the answer.
std::expected<LocalAuthStatus, std::string> set_api_base_url(std::string_view text);

// Forgets the session locally (tokens and pending gateways emptied, gateway
// preference kept); nothing is sent to the service. A save failure is the answer.
std::expected<LocalAuthStatus, std::string> logout();

// The `exp` claim of a JWT (signature not checked), or nothing when the token
// has no readable integer expiry.
std::optional<std::int64_t> jwt_exp_epoch(std::string_view token);

}  // namespace auth
