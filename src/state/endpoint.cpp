/*
 * Turns the settings, a case's security level and a purpose into one endpoint, or into a refusal
 * the user can read. The configured profile is picked first, then held against the level and,
 * where the settings permit it, swapped for one the level admits. Only then are the model name,
 * the final address, the data-residency lock and the API key checked, so these apply to the
 * profile really used. One credentials holder is shared by all steps of a resolution, so each step
 * judges the same hosted gateway.
 */
#include "state/endpoint.h"

#include <optional>

#include "auth/compute.h"
#include "net/endpoint_address.h"
#include "state/app_state.h"
#include "state/host_rules.h"
#include "state/profiles.h"
#include "util/text.h"

namespace state {
namespace {

using Credentials = std::expected<auth::ManagedComputeCredentials, std::string>;

// The hosted credentials, asked for at most once per resolution.
class HostedCredentials {
 public:
  // `lock` is the data-residency setting, handed on unchanged when the credentials are requested.
  explicit HostedCredentials(bool lock) : lock_(lock) {}
  const Credentials& get() {
    // A failed answer is stored as well, so an error is not retried within one resolution and
    // later steps see the same outcome. The returned reference is valid as long as this object
    // lives.
    if (!value_) value_ = auth::get_managed_compute_credentials(lock_);
    return *value_;
  }

 private:
  bool lock_;
  std::optional<Credentials> value_;
};

// The result points into `s.profiles`, so it must not outlive the settings or a change of that
// list. With repeated identifiers the first entry wins.
const ModelProfile* find_profile(const VlmSettings& s, const std::string& id) {
  for (const auto& p : s.profiles)
    if (p.id == id) return &p;
  return nullptr;
}

// The separate text profile counts only in split mode and for purpose "llm". An identifier that
// names no profile falls through to the active one, and a stale active identifier to the first
// entry, so null means the list is empty.
const ModelProfile* configured_profile(const VlmSettings& s, const std::string& purpose) {
  if (s.compute_routing_mode == "split" && purpose == "llm" && !util::trim(s.llm_profile_id).empty()) {
    if (const auto* p = find_profile(s, s.llm_profile_id)) return p;
  }
  if (const auto* p = find_profile(s, s.active_profile_id)) return p;
  return s.profiles.empty() ? nullptr : &s.profiles.front();
}

// Whether the level admits the profile. A hosted profile is judged on the
// gateway it will really use; without credentials it is not admitted.
bool admitted(const ModelProfile& p, const std::string& level, HostedCredentials& hosted) {
  if (is_hosted_profile(p)) {
    const Credentials& c = hosted.get();
    // Credentials are tested first because `c->base_url` may only be read when the request
    // succeeded.
    return c && is_endpoint_allowed_for_security(c->base_url, level);
  }
  return is_endpoint_allowed_for_security(p.base_url, level);
}

// A key of nothing but white space counts as no key.
bool usable(const ModelProfile& p) { return !p.requires_api_key || !util::trim(p.api_key).empty(); }

// The mode is only a preference; the address decides. Pass 0 looks at profiles whose mode fits the
// level, pass 1 at every profile, and in both the address must be admitted and a required key
// present. List order breaks ties.
const ModelProfile* route_by_level(const VlmSettings& s, const std::string& level, HostedCredentials& hosted) {
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& p : s.profiles) {
      bool mode_match = (level == "local_only" && p.mode == "local") || (level == "on_premise" && p.mode == "on_premise");
      if (pass == 0 && !mode_match) continue;
      if (usable(p) && admitted(p, level, hosted)) return &p;
    }
  }
  return nullptr;
}

}  // namespace

util::OrderedJson ResolvedEndpoint::to_json() const {
  util::OrderedJson j;
  j["profile_id"] = profile_id;
  j["profile_name"] = profile_name;
  j["provider"] = provider;
  j["base_url"] = base_url;
  j["api_key"] = api_key;
  j["model"] = model;
  j["auto_routed"] = auto_routed;
  return j;
}

bool is_hosted_profile(const ModelProfile& p) { return p.mode == "saas" || p.provider == "saas"; }

std::expected<ResolvedEndpoint, std::string> resolve_endpoint_from(const VlmSettings& s, const std::string& level,
                                                                   const std::string& purpose) {
  const ModelProfile* chosen = configured_profile(s, purpose);
  if (chosen == nullptr) return std::unexpected("尚未配置任何算力方案，请先在「设置 → 算力配置」添加方案");
  // Nothing is requested yet; a resolution that meets no hosted profile makes no credentials
  // request.
  HostedCredentials hosted(s.cn_compliance_lock);
  bool auto_routed = false;
  // An address whose host cannot be judged is refused, not routed around.
  if (level != "saas" && !is_hosted_profile(*chosen))
    if (auto ok = net::check_endpoint_address(chosen->base_url); !ok) return std::unexpected(ok.error());

  // This level prefers the first hosted profile in the list. If there is none, the configured
  // profile stays, and its address is checked further down.
  if (level == "saas") {
    if (!is_hosted_profile(*chosen)) {
      for (const auto& p : s.profiles) {
        if (p.mode == "saas" || p.provider == "saas" || p.id == kHostedProfileId) {
          chosen = &p;
          auto_routed = true;
          break;
        }
      }
    }
  } else if (!admitted(*chosen, level, hosted)) {
    std::string shown_url = chosen->base_url;
    // The message should show the address that was judged, which for a hosted profile is the
    // gateway. Without credentials there is none, so the stored address is shown.
    if (is_hosted_profile(*chosen) && hosted.get()) shown_url = hosted.get()->base_url;
    if (!s.auto_route_by_security) {
      return std::unexpected("当前案件保密级别为「" + util::ascii_upper(level) + "」，禁止连接当前激活方案「" + chosen->name + "」（" +
                             shown_url + "）。请手动切换为本地/内网算力方案，或开启「按案件保密级别自动路由」。");
    }
    // This cannot return the refused profile again: the level is the same and the credentials are
    // held, so `admitted` gives the same answer.
    const ModelProfile* routed = route_by_level(s, level, hosted);
    if (routed == nullptr) {
      return std::unexpected("当前案件保密级别为「" + util::ascii_upper(level) + "」，禁止连接公网端点「" + chosen->name +
                             "」；且未找到可用的本地/内网算力方案。请在「设置 → 算力配置」添加本机 Ollama / LM Studio "
                             "或律所内网端点。");
    }
    chosen = routed;
    auto_routed = true;
  }

  // A text task falls back to the vision model when no text model is set: the built-in Ollama
  // profile has an empty `llm_model`, so "llm" gets "qwen2.5vl:7b". Vision tasks do not fall back
  // to the text model.
  std::string model = purpose == "llm" && !util::trim(chosen->llm_model).empty() ? util::trim(chosen->llm_model)
                                                                                   : util::trim(chosen->vlm_model);
  if (model.empty()) return std::unexpected("算力方案「" + chosen->name + "」尚未填写模型名称。");

  // The values are matched by position to the fields of ResolvedEndpoint; as nearly all are
  // strings, a changed field order would still compile and mix them up.
  ResolvedEndpoint out{chosen->id, chosen->name, chosen->provider, chosen->base_url, chosen->api_key, model, auto_routed};
  if (is_hosted_profile(*chosen)) {
    // At level "saas" this can be the first request, since that branch skips `admitted`. The
    // account service's error then becomes the refusal.
    const Credentials& c = hosted.get();
    if (!c) return std::unexpected(c.error());
    // The early address check leaves hosted profiles out, so the gateway address is checked here,
    // before it is used.
    if (auto ok = net::check_endpoint_address(c->base_url); !ok) return std::unexpected(ok.error());
    if (s.cn_compliance_lock && !is_cn_compliant_endpoint(c->base_url)) {
      return std::unexpected("已开启「中国境内数据合规锁」，已拦截境外托管网关（" + c->base_url +
                             "）。请前往左下角「账号与点数中心 → 高级」确认杭州境内节点可用，或改用国内直连 BYOK / 本机离线模型。");
    }
    out.base_url = c->base_url;
    out.api_key = c->api_key;
    // Returns ahead of the stored-key test below, as the key comes from the credentials.
    return out;
  }
  // Also covers profiles the early check did not see: one chosen by routing, and any non-hosted
  // one at level "saas".
  if (auto ok = net::check_endpoint_address(chosen->base_url); !ok) return std::unexpected(ok.error());
  if (s.cn_compliance_lock && !is_cn_compliant_endpoint(chosen->base_url)) {
    return std::unexpected("已开启「中国境内数据合规锁」，已拦截可能出境的模型端点「" + chosen->name + "」（" +
                           chosen->base_url + "）。请切换为国内厂商（如 DeepSeek、阿里云百炼、硅基流动）、杭州境内节点或本机/局域网离线模型。");
  }
  // A profile from `route_by_level` has passed this test already; it matters for the configured
  // profile and the "saas" switch.
  if (chosen->requires_api_key && util::trim(chosen->api_key).empty()) {
    return std::unexpected("算力方案「" + chosen->name +
                           "」尚未填写 API Key，请先在「设置 → 算力配置」补充 Key 或切换为免 Key 本地模型。");
  }
  return out;
}

std::expected<ResolvedEndpoint, std::string> AppState::resolve_endpoint(const std::string& security_level,
                                                                        const std::string& purpose) {
  // The result owns its strings, so nothing in it points into the settings.
  return resolve_endpoint_from(get_settings(), security_level, purpose);
}

}  // namespace state
