/*
 * Chooses the base address for service calls. A fixed choice from the environment, the residency
 * lock or manual mode wins; otherwise a fresh cache entry is used, and failing that detect()
 * probes the network. Detection splits into probe_with, which gathers facts, and decide, which
 * maps them to a gateway without any I/O. The cache and the test override each have their own
 * mutex, held just for the copy in or out, so slow requests block no other caller.
 */
#include "auth/gateway.h"

#include <cstdlib>
#include <mutex>

#include "auth/constants.h"
#include "auth/service_client.h"
#include "util/text.h"

namespace auth {
namespace {

std::mutex g_cache_mutex;
std::optional<GeoRouteEntry> g_cache;

std::mutex g_global_mutex;
std::optional<std::string> g_global_for_tests;

// Ages are cut to whole seconds before the comparison, so an entry aged 1799.9 s still passes and
// one aged 1800 s does not.
constexpr long kCacheValiditySeconds = 1799;

std::optional<std::string> env_trimmed(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s = trim_base(v);
  if (s.empty()) return std::nullopt;
  return s;
}

struct Probe {
  bool trace_answered = false;
  // Stays empty when the trace answered without a usable code, which decide treats differently
  // from no answer at all.
  std::optional<std::string> country;
  bool domestic_ok = false;
};

Probe probe_with(const net::HttpClient& client, const std::string& global, const std::string& domestic) {
  Probe p;
  net::Request req;
  req.url = trim_base(global) + std::string(kTracePath);
  auto answer = client.send(req);
  if (answer && answer->status >= 200 && answer->status <= 299) {
    p.trace_answered = true;
    p.country = parse_cf_trace_loc(answer->body);
  }
  // The domestic gateway is probed only when its health can change the decision. A trace naming
  // another country, or none, leads to the global gateway anyway.
  if (!p.trace_answered || p.country == "CN") p.domestic_ok = check_gateway_reachable(client, domestic);
  return p;
}

// Trace says CN: domestic if healthy, else global. Trace says "DE": global, with that country
// kept. No trace but a healthy domestic gateway: treated as CN. Everything else: global with no
// country.
GeoRouteEntry decide(const Probe& p, const std::string& global, const std::string& domestic) {
  const std::string cn_label = "中国大陆 IP (CN) → 阿里云节点";
  if (p.country == "CN") {
    if (p.domestic_ok) return {domestic, cn_label, "CN", {}};
    return {global, "中国大陆 IP (CN) → 阿里云维护中，智能备用 Cloudflare", "CN", {}};
  }
  if (p.country) return {global, "海外/港澳台 IP (" + *p.country + ") → Cloudflare 边缘节点", p.country, {}};
  if (!p.trace_answered && p.domestic_ok) return {domestic, cn_label, "CN", {}};
  return {global, "全球边缘节点 (Cloudflare)", std::nullopt, {}};
}

GeoRouteEntry detect() {
  std::string domestic = cn_api_base_url();
  std::string global = global_api_base_url();
  auto first = build_detection_client(false);
  if (!first) return {global, "默认网关", std::nullopt, {}};
  Probe p = probe_with(**first, global, domestic);
  // The retry runs only when neither probe succeeded. Each round sends at most two requests, which
  // gives the limit of four.
  if (!p.trace_answered && !p.domestic_ok) {
    // A broken system proxy must not hide a reachable network.
    auto second = build_detection_client(true);
    // If the second client cannot be built, the empty Probe makes decide fall through to the
    // global gateway.
    p = second ? probe_with(**second, global, domestic) : Probe{};
  }
  return decide(p, global, domestic);
}

}  // namespace

std::optional<GeoRouteEntry> geo_route_cache_get() {
  std::lock_guard lock(g_cache_mutex);
  return g_cache;
}

void geo_route_cache_set(std::optional<GeoRouteEntry> entry) {
  std::lock_guard lock(g_cache_mutex);
  g_cache = std::move(entry);
}

std::optional<std::string> env_api_base_override() { return env_trimmed("TS_API_BASE_URL"); }

std::string cn_api_base_url() {
  if (auto v = env_trimmed("TS_CN_API_BASE_URL")) return *v;
  return std::string(kDomesticGateway);
}

std::string global_api_base_url() {
  std::lock_guard lock(g_global_mutex);
  return g_global_for_tests.value_or(std::string(kGlobalGateway));
}

void set_global_gateway_for_tests(std::optional<std::string> url) {
  std::lock_guard lock(g_global_mutex);
  g_global_for_tests = std::move(url);
}

std::string normalized_gateway_mode(const PersistedAuthState& state) {
  bool manual = util::ascii_lower(util::trim(state.gateway_mode)) == "manual";
  return manual && !util::trim(state.api_base_url).empty() ? "manual" : "auto";
}

bool is_manual_gateway_locked(const PersistedAuthState& state) {
  return env_api_base_override().has_value() || normalized_gateway_mode(state) == "manual";
}

std::string resolve_live_api_base(PersistedAuthState& state, bool force_domestic) {
  // The order of these checks is the precedence. The three fixed choices return without touching
  // `state`, so the last detected country and gateway survive them.
  if (auto env = env_api_base_override()) return *env;
  if (force_domestic) return cn_api_base_url();
  if (normalized_gateway_mode(state) == "manual") return trim_base(state.api_base_url);
  if (auto cached = geo_route_cache_get()) {
    auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - cached->detected_at);
    if (age.count() <= kCacheValiditySeconds) {
      // A cache hit fills the state just as a new detection would, so callers need not tell the
      // two apart.
      state.last_detected_country = cached->country;
      state.last_resolved_gateway = cached->gateway;
      return cached->gateway;
    }
  }
  // Callers that find the cache stale at the same time may each probe; the last one to finish sets
  // the entry.
  GeoRouteEntry entry = detect();  // no lock held while probing
  entry.detected_at = std::chrono::steady_clock::now();
  state.last_detected_country = entry.country;
  state.last_resolved_gateway = entry.gateway;
  geo_route_cache_set(entry);
  return entry.gateway;
}

bool check_gateway_reachable(const net::HttpClient& client, const std::string& base) {
  net::Request req;
  req.url = trim_base(base) + std::string(kHealthPath);
  auto answer = client.send(req);
  return answer && answer->status >= 200 && answer->status <= 299;
}

std::optional<std::string> parse_cf_trace_loc(std::string_view text) {
  std::size_t pos = 0;
  // The bound includes text.size() so that a last line without a newline, or an empty text, still
  // gets one pass. The break below ends the loop there.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view raw = text.substr(pos, nl - pos);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string line = util::trim(raw);
    if (line.size() >= 4 && line.starts_with("loc=")) {
      std::string code = util::trim(std::string_view(line).substr(4));
      for (char& c : code)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      // "loc=us" gives "US". For "loc=XX" the scan goes on, so a later usable line can still win.
      if (util::scalar_count(code) >= 2 && code != "XX" && code != "T1") return code;
    }
    if (nl == text.size()) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

OtaGateways ordered_ota_gateways(bool domestic_only) {
  std::string domestic = cn_api_base_url();
  // Returns before any state is loaded or network probed, so no other gateway can enter the list.
  if (domestic_only) return {{domestic}, true};
  PersistedAuthState state = load_persisted_state();
  std::string live = resolve_live_api_base(state, false);
  OtaGateways out;
  // The country counts even when the live gateway is not the domestic one, for example when CN was
  // detected while the domestic gateway was down.
  bool recorded_cn = state.last_detected_country && util::ascii_lower(*state.last_detected_country) == "cn";
  out.prefer_domestic = live == domestic || recorded_cn;
  // The live choice leads and the other two follow as fallbacks without duplicates. If live is the
  // domestic gateway, the list is domestic, global; a pinned third address gives pinned, domestic,
  // global.
  out.gateways.push_back(live);
  if (domestic != live) out.gateways.push_back(domestic);
  std::string global = global_api_base_url();
  bool present = false;
  for (const auto& g : out.gateways) present = present || g == global;
  if (!present) out.gateways.push_back(global);
  return out;
}

}  // namespace auth
