/*
 * Supplies the built-in model profiles and carries out changes to the profile list of a settings
 * record. Adding or editing takes two steps: the payload is first checked without touching the
 * settings, then applied by a function that has no error to report, so a refused payload changes
 * nothing. Every add, edit, selection or deletion that succeeds ends by syncing the legacy fields,
 * which mirror the profile in use.
 */
#include "state/profiles.h"

#include <algorithm>

#include "net/endpoint_address.h"
#include "state/host_rules.h"
#include "state/known_hosts.h"
#include "util/ids.h"
#include "util/text.h"

namespace state {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

ModelProfile make(std::string id, std::string name, std::string mode, std::string provider, std::string_view base_url,
                  std::string vlm, std::string llm, bool requires_key) {
  // The empty string is the API key: built-in profiles start without one. Values go by position,
  // so the order must follow the fields of ModelProfile.
  return ModelProfile{std::move(id), std::move(name), std::move(mode), std::move(provider), std::string(base_url),
                      "", std::move(vlm), std::move(llm), requires_key};
}

std::string primary_name(const std::string& provider, const std::string& base_url) {
  if (util::ascii_lower(provider) == "qwen_dashscope") return "阿里云百炼 Qwen3-VL（推荐 BYOK）";
  if (util::ascii_lower(provider) == "deepseek") return "DeepSeek 官方（BYOK）";
  if (contains(base_url, hosts::kDashScopeHost)) return "阿里云百炼 Qwen3-VL（推荐 BYOK）";
  if (classify_host_scope(base_url) == "loopback") return "本机模型（" + provider + "）";
  return "默认方案（" + provider + "）";
}

// The identifier counts even if the mode was changed, so the built-in is not added a second time
// under the same identifier.
bool has_hosted(const std::vector<ModelProfile>& list) {
  return std::any_of(list.begin(), list.end(),
                     [](const ModelProfile& p) { return p.mode == "saas" || p.id == kHostedProfileId; });
}

// The pointer is into `s.profiles`; adding or erasing a profile may invalidate it.
ModelProfile* find_profile(VlmSettings& s, std::string_view id) {
  auto it = std::find_if(s.profiles.begin(), s.profiles.end(), [&](const ModelProfile& p) { return p.id == id; });
  return it == s.profiles.end() ? nullptr : &*it;
}

std::string invalid_base_url_message() {
  return "请填写有效的 Base URL（例如 " + std::string(hosts::kDeepSeekBaseUrl) + " 或 " +
         std::string(hosts::kOllamaBaseUrl) + "）";
}

}  // namespace

// An address without a usable host also gives "byok", so a caller that cares must test for
// "invalid" itself.
std::string mode_for_base_url(std::string_view base_url) {
  const std::string scope = classify_host_scope(base_url);
  if (scope == "private") return "on_premise";
  if (scope == "loopback") return "local";
  return "byok";
}

ModelProfile builtin_dashscope_profile() {
  return make(kDashScopeProfileId, "阿里云百炼 Qwen3-VL-Plus（高精推荐 · BYOK）", "byok", "qwen_dashscope",
              hosts::kDashScopeBaseUrl, "qwen3-vl-plus", "qwen-plus", true);
}

// The stored address only describes the profile: on resolution the address and key come from the
// hosted credentials.
ModelProfile builtin_hosted_profile() {
  return make(kHostedProfileId, "泰索林官方内置算力（点数计费 · 免配 Key）", "saas", "saas", hosts::kHostedComputeBaseUrl,
              std::string(hosts::kHostedVisionModel), std::string(hosts::kHostedTextModel), false);
}

std::pair<std::string, std::vector<ModelProfile>> default_profiles_from(const std::string& provider,
                                                                        const std::string& model,
                                                                        const std::string& llm_model,
                                                                        const std::string& base_url,
                                                                        const std::string& api_key) {
  const std::string scope = classify_host_scope(base_url);
  std::vector<ModelProfile> list;
  // The user's own settings become the first entry, which is also the fallback when no active
  // profile is found. A key is required only on a public host.
  list.push_back(ModelProfile{kPrimaryProfileId, primary_name(provider, base_url), mode_for_base_url(base_url),
                              provider, base_url, api_key, model, llm_model, scope == "public"});
  if (!contains(base_url, hosts::kDashScopeHost)) list.push_back(builtin_dashscope_profile());
  if (!contains(base_url, hosts::kDeepSeekHost))
    list.push_back(make(kDeepSeekProfileId, "DeepSeek 官方（BYOK）", "byok", "deepseek", hosts::kDeepSeekBaseUrl,
                        "deepseek-flash", "deepseek-flash", true));
  if (!contains(base_url, ":11434"))
    list.push_back(make(kOllamaProfileId, "本机 Ollama（离线免 Key）", "local", "ollama", hosts::kOllamaBaseUrl,
                        "qwen2.5vl:7b", "", false));
  if (!contains(base_url, ":1234"))
    list.push_back(make(kLmStudioProfileId, "本机 LM Studio（离线免 Key）", "local", "lm_studio",
                        hosts::kLmStudioBaseUrl, "qwen2.5-vl-7b-instruct", "", false));
  if (!has_hosted(list)) list.push_back(builtin_hosted_profile());
  return {kPrimaryProfileId, std::move(list)};
}

void complete_stored_profiles(std::vector<ModelProfile>& profiles) {
  // Judged by address and not by identifier, so a DashScope profile the user made is enough.
  // Additions go to the end, which leaves the first stored profile, the fallback of resolution, in
  // place.
  bool has_dashscope = std::any_of(profiles.begin(), profiles.end(),
                                   [](const ModelProfile& p) { return contains(p.base_url, hosts::kDashScopeHost); });
  if (!has_dashscope) profiles.push_back(builtin_dashscope_profile());
  if (!has_hosted(profiles)) profiles.push_back(builtin_hosted_profile());
}

void read_record(util::RecordReader& r, UpsertProfilePayload& p) {
  r.optional("id", p.id);
  r.required("name", p.name);
  r.required("mode", p.mode);
  r.required("provider", p.provider);
  r.required("base_url", p.base_url);
  r.optional("api_key", p.api_key);
  r.optional("clear_api_key", p.clear_api_key);
  r.required("vlm_model", p.vlm_model);
  r.optional("llm_model", p.llm_model);
  r.optional("requires_api_key", p.requires_api_key);
  r.optional("activate", p.activate);
}

bool is_masked_key(std::string_view key) { return contains(key, "••••"); }

// The first failed check gives the message. `fields` leaves here with empty `id` and `api_key`;
// `apply_upsert` must fill both.
std::expected<ValidatedUpsert, std::string> validate_upsert(const UpsertProfilePayload& p) {
  ValidatedUpsert u;
  ModelProfile& f = u.fields;
  f.name = util::trim(p.name);
  f.base_url = util::trim(p.base_url);
  f.vlm_model = util::trim(p.vlm_model);
  if (f.name.empty()) return std::unexpected("算力方案名称不能为空");
  if (auto ok = net::check_endpoint_address(f.base_url); !ok) return std::unexpected(ok.error());
  const std::string scope = classify_host_scope(f.base_url);
  if (f.base_url.empty() || scope == "invalid") return std::unexpected(invalid_base_url_message());
  if (f.vlm_model.empty()) return std::unexpected("视觉解析模型（VLM）名称不能为空");
  f.requires_api_key = p.requires_api_key.value_or(scope == "public");
  f.llm_model = p.llm_model ? util::trim(*p.llm_model) : "";
  std::string mode = util::trim(p.mode);
  // A known mode is kept as sent and not compared with the address; anything else, blank included,
  // is derived from the address.
  f.mode = (mode == "byok" || mode == "saas" || mode == "on_premise" || mode == "local") ? mode
                                                                                        : mode_for_base_url(f.base_url);
  f.provider = util::trim(p.provider);
  if (f.provider.empty()) f.provider = "custom";
  if (p.id) {
    std::string id = util::trim(*p.id);
    // A blank identifier is treated like an absent one, so a new profile is made.
    if (!id.empty()) u.id = std::move(id);
  }
  // A masked key sent back is not a new key. `new_key` stays empty, and an existing profile keeps
  // the key it has.
  if (p.api_key && !is_masked_key(*p.api_key)) {
    std::string key = util::trim(*p.api_key);
    if (!key.empty()) u.new_key = std::move(key);
  }
  u.clear_api_key = p.clear_api_key.value_or(false);
  // Saving a profile also makes it active unless the payload says otherwise.
  u.activate = p.activate.value_or(true);
  return u;
}

void apply_upsert(VlmSettings& s, const ValidatedUpsert& u) {
  // An identifier that was given but matches no profile is used for the new one.
  const std::string id = u.id ? *u.id : util::new_id("prof_", 8);
  if (ModelProfile* existing = find_profile(s, id)) {
    // Saved first because assigning `u.fields` below overwrites the whole profile, its key and
    // identifier included.
    std::string key = existing->api_key;
    // Clearing wins when a new key is sent as well. This holds for an existing profile; an added
    // one takes `new_key` whatever the flag says.
    if (u.clear_api_key) key.clear();
    else if (u.new_key) key = *u.new_key;
    *existing = u.fields;
    existing->id = id;
    existing->api_key = std::move(key);
  } else {
    ModelProfile added = u.fields;
    added.id = id;
    added.api_key = u.new_key.value_or("");
    s.profiles.push_back(std::move(added));
  }
  if (u.activate) s.active_profile_id = id;
  // Runs without activation too, since the edited profile may be the active one.
  sync_legacy_fields_from_active(s);
}

std::expected<void, std::string> select_profile(VlmSettings& s, const std::string& profile_id) {
  if (find_profile(s, profile_id) == nullptr) return std::unexpected("算力方案不存在: " + profile_id);
  s.active_profile_id = profile_id;
  sync_legacy_fields_from_active(s);
  return {};
}

std::expected<void, std::string> delete_profile(VlmSettings& s, const std::string& profile_id) {
  auto matches = [&](const ModelProfile& p) { return p.id == profile_id; };
  // With two entries that both have identifier "a", deleting "a" counts 2 of 2 and is refused;
  // with a third entry "b" both copies go and "b" remains.
  const auto count = std::count_if(s.profiles.begin(), s.profiles.end(), matches);
  // A hand-edited file may repeat an identifier; removing every copy must
  // still leave one profile.
  if (s.profiles.size() < 2 || (count > 0 && static_cast<std::size_t>(count) == s.profiles.size()))
    return std::unexpected("至少需要保留 1 个算力方案");
  // Reached only with two or more profiles; with a single one, an unknown identifier gets the
  // message above instead.
  if (count == 0) return std::unexpected("算力方案不存在: " + profile_id);
  // The tests above leave at least one profile, which `front()` below relies on. `profile_id` must
  // not refer to a string inside `s.profiles`, because erasing moves those strings while they are
  // being compared.
  std::erase_if(s.profiles, matches);
  // In split mode, text tasks then use the active profile.
  if (s.llm_profile_id == profile_id) s.llm_profile_id.clear();
  // With the active profile gone, resolution uses the first one: mirror that,
  // so the deleted profile's key leaves the settings file.
  if (find_profile(s, s.active_profile_id) == nullptr) sync_legacy_fields_from(s, s.profiles.front());
  else sync_legacy_fields_from_active(s);
  return {};
}

}  // namespace state
