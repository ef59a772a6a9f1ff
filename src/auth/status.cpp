/*
 * Works out which gateway is in force and turns the stored account state into the status record
 * for the front end. The two operations that change something follow one path: load the state,
 * edit it in memory, save it, then build the status from the same object. A status therefore
 * describes a state only after it has been saved. Address checks run before a manual gateway
 * enters the state.
 */
#include "auth/status.h"

#include "auth/constants.h"
#include "auth/device.h"
#include "auth/gateway.h"
#include "auth/service_client.h"
#include "net/endpoint_address.h"
#include "net/http_client.h"
#include "util/text.h"

namespace auth {
namespace {

const char kAddressRefusal[] = "网关地址必须以 https:// 或 http:// 开头，或传入 auto 恢复智能按 IP 分配";
const char kPlainHttpRefusal[] =
    "网关地址使用 http:// 时只允许本机回环地址（localhost、127.0.0.1 或 ::1），其他地址请使用 https://";

std::string auto_label(const std::optional<std::string>& country) {
  if (!country) return "自动按 IP 分配（大陆阿里云 · 海外 Cloudflare）";
  if (*country == "CN") return "自动按 IP 分配（中国大陆 → 阿里云）";
  return "自动按 IP 分配（" + *country + " → Cloudflare）";
}

}  // namespace

util::OrderedJson LocalAuthStatus::to_json() const {
  util::OrderedJson j;
  j["logged_in"] = logged_in;
  j["device_hash"] = device_hash;
  j["device_name"] = device_name;
  j["platform"] = platform;
  j["api_base_url"] = api_base_url;
  j["gateway_mode"] = gateway_mode;
  // An unknown country is written as null, so the key is present in either case.
  j["detected_country"] = detected_country ? util::OrderedJson(*detected_country) : nullptr;
  j["gateway_region_label"] = gateway_region_label;
  return j;
}

LocalAuthStatus build_local_status(const PersistedAuthState& state) {
  LocalAuthStatus s;
  s.logged_in = !state.access_token.empty();
  s.device_hash = current_device_fingerprint_hash();
  s.device_name = current_device_name();
  s.platform = std::string(kPlatform);
  // The first source that applies wins: the environment override, then a manual setting, then the
  // cached route, then the last resolved gateway. An override is reported as "manual" even when
  // the stored mode is automatic.
  if (auto env = env_api_base_override()) {
    s.api_base_url = *env;
    s.gateway_mode = "manual";
    s.detected_country = state.last_detected_country;
    s.gateway_region_label = "环境变量指定网关";
  } else if (normalized_gateway_mode(state) == "manual") {
    s.api_base_url = trim_base(state.api_base_url);
    s.gateway_mode = "manual";
    s.detected_country = state.last_detected_country;
    s.gateway_region_label = "手动指定网关";
  } else if (auto cached = geo_route_cache_get()) {
    s.api_base_url = cached->gateway;
    s.gateway_mode = "auto";
    s.detected_country = cached->country;
    s.gateway_region_label = cached->region_label;
  } else {
    std::string last = trim_base(state.last_resolved_gateway);
    // A state that has never resolved a gateway has an empty value here, and the global address
    // stands in for it.
    s.api_base_url = last.empty() ? global_api_base_url() : last;
    s.gateway_mode = "auto";
    s.detected_country = state.last_detected_country;
    s.gateway_region_label = auto_label(state.last_detected_country);
  }
  return s;
}

std::expected<void, std::string> check_gateway_address(const std::string& url) {
  if (auto ok = net::check_endpoint_address(url); !ok) return ok;
  if (!url.starts_with("https://") && !url.starts_with("http://")) return std::unexpected(kAddressRefusal);
  auto origin = net::url_origin(url);
  if (!origin) return std::unexpected(kAddressRefusal);
  if (origin->scheme == "http" && !net::is_loopback_host(origin->host)) return std::unexpected(kPlainHttpRefusal);
  return {};
}

std::expected<LocalAuthStatus, std::string> set_api_base_url(std::string_view text) {
  std::string url = trim_base(text);
  PersistedAuthState state = load_persisted_state();
  if (url.empty() || util::ascii_lower(url) == "auto") {
    state.gateway_mode = "auto";
    state.api_base_url.clear();
    // The cache is emptied before the resolve call, so a route remembered from earlier cannot
    // answer it. The result of that call is ignored: automatic mode is saved even if no gateway
    // could be resolved.
    geo_route_cache_clear();
    (void)resolve_live_api_base(state, false);
  } else {
    // Returning here leaves the edited copy unsaved, so the previous gateway setting stays in
    // force.
    if (auto ok = check_gateway_address(url); !ok) return std::unexpected(ok.error());
    state.gateway_mode = "manual";
    state.api_base_url = url;
  }
  if (auto saved = save_persisted_state(state); !saved) return std::unexpected(saved.error());
  return build_local_status(state);
}

std::expected<LocalAuthStatus, std::string> logout() {
  // The whole state is loaded and only the session fields are emptied, which carries the other
  // fields through the save unchanged.
  PersistedAuthState state = load_persisted_state();
  state.access_token.clear();
  state.refresh_token.clear();
  state.pending_otp_gateway.clear();
  state.token_gateway.clear();
  if (auto saved = save_persisted_state(state); !saved) return std::unexpected(saved.error());
  return build_local_status(state);
}

}  // namespace auth
