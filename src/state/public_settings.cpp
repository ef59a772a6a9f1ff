/*
 * Turns the stored settings into the records and the JSON that the front end receives, masking the
 * API keys on the way. Data flows one way: make_public_settings copies the plain fields, derives a
 * set flag and a mask from each key, and sends the stored profiles through to_public_profile; the
 * to_json overloads then serialise the finished records. Masking belongs to the first step, so the
 * JSON step handles no raw key. The functions share no state between calls.
 */
#include "state/public_settings.h"

#include "state/host_rules.h"
#include "util/text.h"

namespace state {

namespace {

// Counted in Unicode scalars after trimming. At exactly 16 the mask shows 8 characters and hides
// 8; at 15 it shows bullets alone. The limit must stay at 4 or more because mask_key subtracts 4
// from an unsigned count, and at 8 or more to keep head and tail from overlapping.
constexpr std::size_t kShortKeyChars = 16;
constexpr std::string_view kBullets4 = "••••";

std::string path_text(const std::filesystem::path& p) { return util::from_utf8_lossy(p.native()); }

// Trims as mask_key does, so that flag and mask agree: a key of three spaces gives false here and
// an empty mask there.
bool key_is_set(std::string_view key) { return !util::trim(key).empty(); }

}  // namespace

std::string mask_key(std::string_view key) {
  const std::string t = util::trim(key);
  if (t.empty()) return "";
  // Scalars rather than bytes, the same unit that i counts in the loop below, so a multi-byte
  // character is not split.
  const std::size_t n = util::scalar_count(t);
  // Four characters at each end of a short key would give away most of it.
  if (n < kShortKeyChars) return std::string(kBullets4);
  std::size_t pos = 0;
  std::string head, tail;
  // next_scalar moves pos through the bytes while i counts scalars. For n = 20, i from 0 to 3
  // fills head and i from 16 to 19 fills tail; the twelve between are dropped.
  for (std::size_t i = 0; pos < t.size(); ++i) {
    char32_t c = util::next_scalar(t, pos);
    if (i < 4) util::append_utf8(head, c);
    if (i >= n - 4) util::append_utf8(tail, c);
  }
  return head + std::string(kBullets4) + tail;
}

PublicProfile to_public_profile(const ModelProfile& p) {
  // Positional initialisation: the values must follow the field order of PublicProfile. Many
  // neighbours are strings, so two swapped ones would still compile. The network scope is worked
  // out from the base URL here and has no stored counterpart in ModelProfile.
  return PublicProfile{p.id,          p.name,        p.mode,        p.provider,           p.base_url,
                       key_is_set(p.api_key),         mask_key(p.api_key),  p.vlm_model, p.llm_model,
                       p.requires_api_key, classify_host_scope(p.base_url)};
}

PublicSettings make_public_settings(const VlmSettings& s, const std::filesystem::path& vault_root,
                                    const std::filesystem::path& db_path, const std::filesystem::path& python_path) {
  PublicSettings v;
  v.ui_lang = s.ui_lang;
  v.chat_send_key = s.chat_send_key;
  v.compute_routing_mode = s.compute_routing_mode;
  v.llm_profile_id = s.llm_profile_id;
  v.vault_root = path_text(vault_root);
  v.db_path = path_text(db_path);
  v.python_path = path_text(python_path);
  v.provider = s.provider;
  v.model = s.model;
  v.llm_model = s.llm_model;
  v.base_url = s.base_url;
  // Flag and mask come from the same key; PublicSettings has no field for the key itself.
  v.has_api_key = key_is_set(s.api_key);
  v.api_key_masked = mask_key(s.api_key);
  v.dpi = s.dpi;
  v.local_ocr = s.local_ocr;
  v.tile_grid = s.tile_grid;
  v.tile_overlap = s.tile_overlap;
  v.thinking = s.thinking;
  v.workers = s.workers;
  v.max_tokens = s.max_tokens;
  v.active_profile_id = s.active_profile_id;
  v.auto_route_by_security = s.auto_route_by_security;
  v.cn_compliance_lock = s.cn_compliance_lock;
  v.telemetry_enabled = s.telemetry_enabled;
  v.advanced_mode = s.advanced_mode;
  v.onboarding_completed = s.onboarding_completed;
  for (const ModelProfile& p : s.profiles) v.profiles.push_back(to_public_profile(p));
  v.asr_provider = s.asr_provider;
  v.asr_base_url = s.asr_base_url;
  v.asr_model = s.asr_model;
  v.has_asr_api_key = key_is_set(s.asr_api_key);
  v.asr_api_key_masked = mask_key(s.asr_api_key);
  v.lawyer_profile = s.lawyer_profile;
  v.court_enabled_confirmed = s.court_enabled_confirmed;
  v.court_auto_mute = s.court_auto_mute;
  v.court_prevent_sleep = s.court_prevent_sleep;
  v.court_engine_mode = s.court_engine_mode;
  v.court_local_model_id = s.court_local_model_id;
  v.court_mic_device_id = s.court_mic_device_id;
  return v;
}

util::OrderedJson to_json(const LawyerProfile& l) {
  util::OrderedJson j = util::OrderedJson::object();
  j["law_firm_cn"] = l.law_firm_cn;
  j["law_firm_en"] = l.law_firm_en;
  j["law_firm_address"] = l.law_firm_address;
  j["law_firm_phone"] = l.law_firm_phone;
  j["lawyer_name"] = l.lawyer_name;
  j["lawyer_title"] = l.lawyer_title;
  j["lawyer_license_no"] = l.lawyer_license_no;
  j["lawyer_phone"] = l.lawyer_phone;
  return j;
}

util::OrderedJson to_json(const PublicProfile& p) {
  util::OrderedJson j = util::OrderedJson::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["mode"] = p.mode;
  j["provider"] = p.provider;
  j["base_url"] = p.base_url;
  j["has_api_key"] = p.has_api_key;
  j["api_key_masked"] = p.api_key_masked;
  j["vlm_model"] = p.vlm_model;
  j["llm_model"] = p.llm_model;
  j["requires_api_key"] = p.requires_api_key;
  j["network_scope"] = p.network_scope;
  return j;
}

util::OrderedJson to_json(const PublicSettings& s) {
  // The order of these assignments is the order of the keys in the output, so a new field has to
  // be placed, not just appended.
  util::OrderedJson j = util::OrderedJson::object();
  j["ui_lang"] = s.ui_lang;
  j["chat_send_key"] = s.chat_send_key;
  j["compute_routing_mode"] = s.compute_routing_mode;
  j["llm_profile_id"] = s.llm_profile_id;
  j["vault_root"] = s.vault_root;
  j["db_path"] = s.db_path;
  j["python_path"] = s.python_path;
  j["provider"] = s.provider;
  j["model"] = s.model;
  j["llm_model"] = s.llm_model;
  j["base_url"] = s.base_url;
  j["has_api_key"] = s.has_api_key;
  j["api_key_masked"] = s.api_key_masked;
  j["dpi"] = s.dpi;
  j["local_ocr"] = s.local_ocr;
  j["tile_grid"] = s.tile_grid;
  j["tile_overlap"] = s.tile_overlap;
  j["thinking"] = s.thinking;
  j["workers"] = s.workers;
  j["max_tokens"] = s.max_tokens;
  j["active_profile_id"] = s.active_profile_id;
  j["auto_route_by_security"] = s.auto_route_by_security;
  j["cn_compliance_lock"] = s.cn_compliance_lock;
  j["telemetry_enabled"] = s.telemetry_enabled;
  j["advanced_mode"] = s.advanced_mode;
  j["onboarding_completed"] = s.onboarding_completed;
  // Starts as an explicit array so that an empty profile list comes out as [] and not as null.
  util::OrderedJson profiles = util::OrderedJson::array();
  for (const PublicProfile& p : s.profiles) profiles.push_back(to_json(p));
  j["profiles"] = std::move(profiles);
  j["asr_provider"] = s.asr_provider;
  j["asr_base_url"] = s.asr_base_url;
  j["asr_model"] = s.asr_model;
  j["has_asr_api_key"] = s.has_asr_api_key;
  j["asr_api_key_masked"] = s.asr_api_key_masked;
  j["lawyer_profile"] = to_json(s.lawyer_profile);
  j["court_enabled_confirmed"] = s.court_enabled_confirmed;
  j["court_auto_mute"] = s.court_auto_mute;
  j["court_prevent_sleep"] = s.court_prevent_sleep;
  j["court_engine_mode"] = s.court_engine_mode;
  j["court_local_model_id"] = s.court_local_model_id;
  j["court_mic_device_id"] = s.court_mic_device_id;
  return j;
}

}  // namespace state
