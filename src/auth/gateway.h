// The service gateway: which base address the next call to the online
// service goes to. Either the user pins an address ("manual"), or the
// application detects the country of its public address and whether the
// domestic gateway answers ("auto", cached for half an hour per process), and
// TS_API_BASE_URL overrides both.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/account_state.h"
#include "net/http_client.h"

namespace auth {

// One automatic gateway choice.
struct GeoRouteEntry {
  std::string gateway;
  std::string region_label;
  std::optional<std::string> country;
  std::chrono::steady_clock::time_point detected_at;
};

// The process-wide cache of the last automatic choice (never on disk).
std::optional<GeoRouteEntry> geo_route_cache_get();
void geo_route_cache_set(std::optional<GeoRouteEntry> entry);
inline void geo_route_cache_clear() { geo_route_cache_set(std::nullopt); }

// The trimmed TS_API_BASE_URL without trailing "/", when not empty.
std::optional<std::string> env_api_base_override();

// The domestic gateway: TS_CN_API_BASE_URL (trimmed, trailing "/" removed)
// when not empty, else the built-in address.
std::string cn_api_base_url();

// The built-in global gateway address.
std::string global_api_base_url();

// Tests point the built-in global gateway at a loopback server with this;
// nothing resets it but another call (nullopt restores the built-in address).
void set_global_gateway_for_tests(std::optional<std::string> url);

// "manual" when the mode, trimmed, is "manual" (ASCII case ignored) and the
// pinned address is not blank; "auto" otherwise.
std::string normalized_gateway_mode(const PersistedAuthState& state);

// An environment override or manual mode: no fallback gateways.
bool is_manual_gateway_locked(const PersistedAuthState& state);

// The base address for the next service call. May detect over the network
// (at most four short requests) and records the outcome of an automatic
// choice in `state` (last_detected_country, last_resolved_gateway) and in the
// cache; the caller decides whether to save `state`. Never fails.
std::string resolve_live_api_base(PersistedAuthState& state, bool force_domestic);

// GET <base>/v1/health through `client`: true exactly on a 2xx answer.
bool check_gateway_reachable(const net::HttpClient& client, const std::string& base);

// The upper-case country code of the first usable "loc=" line of a trace
// reply; "XX" and "T1" are not usable.
std::optional<std::string> parse_cf_trace_loc(std::string_view text);

struct OtaGateways {
  std::vector<std::string> gateways;
  bool prefer_domestic = false;
};

// The gateways to try for release checks and downloads, in order.
OtaGateways ordered_ota_gateways(bool domestic_only);

}  // namespace auth
