/*
 * Reads the settings file into a VlmSettings record and writes it back. Loading goes from file to
 * text to parsed JSON to record; settings_from_json starts from the constructor's defaults and
 * overlays what the readers accept, so a bad value costs its own field or group and not the whole
 * file. The profile list is the main source for the endpoint, and the single-endpoint fields are a
 * copy refreshed from the active profile at the end. Writing goes the other way, through
 * settings_to_json and settings_file_text.
 */
#include "state/settings.h"

#include <fstream>
#include <iterator>

#include "state/known_hosts.h"
#include "state/profiles.h"
#include "util/case_fold.h"
#include "util/secret_file.h"
#include "util/text.h"

namespace state {

using util::Json;

// The in-class initialisers and base_url are set before the body runs, so default_profiles_from
// sees the finished endpoint defaults. The list it returns and the active id belong together and
// are taken as a pair.
VlmSettings::VlmSettings() : base_url(hosts::kDashScopeBaseUrl) {
  auto [active, list] = default_profiles_from(provider, model, llm_model, base_url, api_key);
  active_profile_id = std::move(active);
  profiles = std::move(list);
}

// The names differ for one field: the profile's vlm_model becomes the record's model. The copy
// includes the key, so an empty key in the profile empties the legacy one too.
void sync_legacy_fields_from(VlmSettings& s, const ModelProfile& p) {
  s.provider = p.provider;
  s.model = p.vlm_model;
  s.llm_model = p.llm_model;
  s.base_url = p.base_url;
  s.api_key = p.api_key;
}

void sync_legacy_fields_from_active(VlmSettings& s) {
  for (const ModelProfile& p : s.profiles) {
    if (p.id != s.active_profile_id) continue;
    sync_legacy_fields_from(s, p);
    return;
  }
}

namespace {

// Each reader leaves `out` alone unless the value has the asked-for type
// (null is a wrong type) and passes the rule.
const Json* member(const Json& obj, const char* key) {
  // A section of the wrong type, such as "options": 5, behaves like an empty one: each lookup in
  // it misses and the defaults stay. The returned pointer refers into obj and is valid only while
  // obj lives unchanged.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

void take_string(const Json& obj, const char* key, std::string& out) {
  if (const Json* v = member(obj, key); v && v->is_string()) out = v->get<std::string>();
}

void take_bool(const Json& obj, const char* key, bool& out) {
  if (const Json* v = member(obj, key); v && v->is_boolean()) out = v->get<bool>();
}

// A non-negative integer token; the low 32 bits are kept.
std::optional<std::uint32_t> take_u32(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  // The test looks at the kind of token, so -1, 300.0 and "300" are refused. A larger integer
  // passes and is then cut: 4294967596 is 2^32 + 300 and reads as 300.
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  return static_cast<std::uint32_t>(v->get<std::uint64_t>());
}

// Trimmed and lower-cased; taken only when in `allowed`.
void take_choice(const Json& obj, const char* key, std::initializer_list<std::string_view> allowed, std::string& out) {
  const Json* v = member(obj, key);
  if (v == nullptr || !v->is_string()) return;
  // Normalising comes before the comparison, so " EN " is stored as "en". A text outside the list
  // leaves out at its earlier value.
  std::string text = util::unicode_lower(util::trim(v->get<std::string>()));
  for (auto a : allowed)
    if (text == a) out = text;
}

void read_options(const Json& o, VlmSettings& s) {
  const Json* flag = member(o, "dpi_upgraded_v031");
  // A missing flag, or one that is not a boolean, counts as not yet upgraded.
  const bool upgrade_pending = !(flag && flag->is_boolean() && flag->get<bool>());
  // Without the flag, a stored 200 is raised to 300, while 150 stays 150. With the flag set to
  // true, 200 is kept as the user's choice.
  if (auto dpi = take_u32(o, "dpi")) s.dpi = (upgrade_pending && *dpi == 200) ? 300 : *dpi;
  take_choice(o, "local_ocr", {"off", "auto", "rapidocr", "apple_vision"}, s.local_ocr);
  take_string(o, "tile_grid", s.tile_grid);
  take_string(o, "thinking", s.thinking);
  if (const Json* v = member(o, "tile_overlap"); v && v->is_number()) s.tile_overlap = v->get<double>();
  if (auto w = take_u32(o, "workers")) s.workers = *w;
  if (auto m = take_u32(o, "max_tokens")) s.max_tokens = *m;
  // The raise is a one-time step: settings_to_json writes this flag as true, so after the next
  // save a 200 in the file reads back as 200.
  s.dpi_upgraded_v031 = true;
}

void read_courtroom(const Json& c, VlmSettings& s) {
  take_bool(c, "enabled_confirmed", s.court_enabled_confirmed);
  take_bool(c, "auto_mute", s.court_auto_mute);
  take_bool(c, "prevent_sleep", s.court_prevent_sleep);
  if (const Json* v = member(c, "engine_mode"); v && v->is_string()) {
    // Only the local mode survives a restart; "cloud_hybrid" reads back as it.
    if (util::ascii_lower(util::trim(v->get<std::string>())) == "local_gemma4_e2b")
      s.court_engine_mode = "local_gemma4_e2b";
  }
  // A blank model id keeps the default, while a blank microphone id below is a valid value and is
  // stored as empty.
  if (const Json* v = member(c, "local_model_id"); v && v->is_string()) {
    std::string id = util::trim(v->get<std::string>());
    if (!id.empty()) s.court_local_model_id = std::move(id);
  }
  if (const Json* v = member(c, "mic_device_id"); v && v->is_string())
    s.court_mic_device_id = util::trim(v->get<std::string>());
}

// Stricter than the other readers: one missing or mistyped required field rejects the profile
// instead of falling back to a default. Unknown keys are ignored.
std::optional<ModelProfile> read_profile(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  ModelProfile p;
  // The table pairs each JSON key with the address of a field in p, so the loop fills p in place.
  // On a failure p may be half filled, but it is dropped.
  const std::pair<const char*, std::string*> required[] = {
      {"id", &p.id},           {"name", &p.name},       {"mode", &p.mode},           {"provider", &p.provider},
      {"base_url", &p.base_url}, {"api_key", &p.api_key}, {"vlm_model", &p.vlm_model}};
  for (auto [key, out] : required) {
    const Json* f = member(v, key);
    if (f == nullptr || !f->is_string()) return std::nullopt;
    *out = f->get<std::string>();
  }
  // This field and the next may be absent: llm_model then stays empty and requires_api_key stays
  // true. If present with a wrong type, null included, they still reject the profile.
  if (const Json* f = member(v, "llm_model")) {
    if (!f->is_string()) return std::nullopt;
    p.llm_model = f->get<std::string>();
  }
  if (const Json* f = member(v, "requires_api_key")) {
    if (!f->is_boolean()) return std::nullopt;
    p.requires_api_key = f->get<bool>();
  }
  return p;
}

// The stored list when every element reads and there is at least one.
std::optional<std::vector<ModelProfile>> read_profiles(const Json& root) {
  const Json* arr = member(root, "profiles");
  if (arr == nullptr || !arr->is_array() || arr->empty()) return std::nullopt;
  std::vector<ModelProfile> list;
  for (const Json& item : *arr) {
    auto p = read_profile(item);
    // The list is taken whole or not at all: one unreadable entry among ten discards the other
    // nine, and settings_from_json then builds a list from the legacy fields.
    if (!p) return std::nullopt;
    list.push_back(std::move(*p));
  }
  return list;
}

// Called on a record that holds the defaults, which is what a refused value falls back to. The
// profile id is the exception to the choice lists: it is stored trimmed, even when blank.
void read_top_level(const Json& root, VlmSettings& s) {
  take_choice(root, "ui_lang", {"zh", "en", "ja"}, s.ui_lang);
  take_choice(root, "chat_send_key", {"enter", "mod_enter"}, s.chat_send_key);
  take_choice(root, "compute_routing_mode", {"split", "unified"}, s.compute_routing_mode);
  if (const Json* v = member(root, "llm_profile_id"); v && v->is_string())
    s.llm_profile_id = util::trim(v->get<std::string>());
  take_bool(root, "auto_route_by_security", s.auto_route_by_security);
  take_bool(root, "cn_compliance_lock", s.cn_compliance_lock);
  take_bool(root, "telemetry_enabled", s.telemetry_enabled);
  take_bool(root, "advanced_mode", s.advanced_mode);
  take_bool(root, "onboarding_completed", s.onboarding_completed);
}

}  // namespace

// Shared by the file loader, which drops the error and keeps the default record, and by the update
// payload reader, which reports it. The first bad field ends the reading, so the error names one
// problem at a time.
std::expected<LawyerProfile, std::string> read_lawyer_profile(const Json& v) {
  if (!v.is_object()) return std::unexpected("invalid type: " + util::describe_json_type(v) + ", expected a record");
  LawyerProfile p;
  const std::pair<const char*, std::string*> fields[] = {
      {"law_firm_cn", &p.law_firm_cn},       {"law_firm_en", &p.law_firm_en},
      {"law_firm_address", &p.law_firm_address}, {"law_firm_phone", &p.law_firm_phone},
      {"lawyer_name", &p.lawyer_name},       {"lawyer_title", &p.lawyer_title},
      {"lawyer_license_no", &p.lawyer_license_no}, {"lawyer_phone", &p.lawyer_phone}};
  for (auto [key, out] : fields) {
    // Needed for the title, which starts as kDefaultLawyerTitle; without the clear, a missing
    // title would read as that default instead of as empty.
    out->clear();
    const Json* f = member(v, key);
    if (f == nullptr) continue;
    if (!f->is_string())
      return std::unexpected("invalid type: " + util::describe_json_type(*f) + ", expected a string at field `" +
                             std::string(key) + "`");
    *out = f->get<std::string>();
  }
  return p;
}

// The order matters. The `vlm` section is read before the profiles because the fallback below
// builds its list from those fields, and the sync comes last because it replaces them with the
// active profile's values.
VlmSettings settings_from_json(const Json& root) {
  VlmSettings s;
  if (const Json* vlm = member(root, "vlm")) {
    take_string(*vlm, "provider", s.provider);
    take_string(*vlm, "model", s.model);
    take_string(*vlm, "llm_model", s.llm_model);
    take_string(*vlm, "base_url", s.base_url);
    // A key still holding the template's placeholder text is no key.
    if (const Json* k = member(*vlm, "api_key"); k && k->is_string() && k->get<std::string>().find("请替换") == std::string::npos)
      s.api_key = k->get<std::string>();
  }
  if (const Json* o = member(root, "options")) read_options(*o, s);
  read_top_level(root, s);
  if (const Json* asr = member(root, "asr")) {
    take_string(*asr, "provider", s.asr_provider);
    take_string(*asr, "base_url", s.asr_base_url);
    take_string(*asr, "model", s.asr_model);
    take_string(*asr, "api_key", s.asr_api_key);
  }
  if (const Json* lp = member(root, "lawyer_profile")) {
    if (auto p = read_lawyer_profile(*lp)) s.lawyer_profile = std::move(*p);
  }
  if (const Json* c = member(root, "courtroom")) read_courtroom(*c, s);
  // The repair may change the list, so it runs before the list is moved into the record.
  if (auto stored = read_profiles(root)) {
    complete_stored_profiles(*stored);
    s.profiles = std::move(*stored);
    // Read only alongside a stored list. In the other branch the list is rebuilt, and an id from
    // the file might name a profile that is not in it, so the rebuilt list brings its own active
    // id.
    take_string(root, "active_profile_id", s.active_profile_id);
  } else {
    // A file that has a `vlm` section but no usable profile list keeps its endpoint this way:
    // provider, models, URL and key are carried into the new list.
    auto [active, list] = default_profiles_from(s.provider, s.model, s.llm_model, s.base_url, s.api_key);
    s.active_profile_id = std::move(active);
    s.profiles = std::move(list);
  }
  // From here the profile wins over the `vlm` section where the two disagree. If no profile has
  // the active id, the values read from `vlm` remain.
  sync_legacy_fields_from_active(s);
  return s;
}

std::optional<VlmSettings> load_vlm_from_secret_file(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as stored, without line-ending translation, for the UTF-8 check
  // that follows.
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return std::nullopt;
  return settings_from_text(text);
}

std::optional<VlmSettings> settings_from_text(std::string_view text) {
  if (!util::is_valid_utf8(text)) return std::nullopt;
  // A repeated key keeps its last value, as a hand-edited file would expect;
  // refusing the whole file would drop the stored keys at the next write.
  Json root = util::parse_json_lenient(text);
  if (root.is_discarded()) return std::nullopt;
  // Valid JSON that is not an object, such as [], still gives a result: each lookup misses and the
  // defaults come back. Nothing is returned only for text that fails to decode or parse.
  return settings_from_json(root);
}

// The counterpart of settings_from_json; a new setting needs an entry in both, or it is lost on
// restart. The API keys go in unmasked, so this object is for the settings file and not for the
// front end, which gets PublicSettings.
Json settings_to_json(const VlmSettings& s) {
  // An empty list is written as [], which read_profiles treats like a missing one.
  Json profiles = Json::array();
  for (const ModelProfile& p : s.profiles)
    profiles.push_back({{"api_key", p.api_key}, {"base_url", p.base_url}, {"id", p.id}, {"llm_model", p.llm_model},
                        {"mode", p.mode}, {"name", p.name}, {"provider", p.provider},
                        {"requires_api_key", p.requires_api_key}, {"vlm_model", p.vlm_model}});
  const LawyerProfile& l = s.lawyer_profile;
  // Two entries do not come from the record: `dpi_upgraded_v031` is written as true whatever the
  // field holds, and `security_level` is a constant. The engine mode is written as it stands,
  // though read_courtroom accepts just the local one.
  return Json{
      {"active_profile_id", s.active_profile_id},
      {"advanced_mode", s.advanced_mode},
      {"asr", {{"api_key", s.asr_api_key}, {"base_url", s.asr_base_url}, {"model", s.asr_model}, {"provider", s.asr_provider}}},
      {"auto_route_by_security", s.auto_route_by_security},
      {"chat_send_key", s.chat_send_key},
      {"cn_compliance_lock", s.cn_compliance_lock},
      {"compute_routing_mode", s.compute_routing_mode},
      {"courtroom",
       {{"auto_mute", s.court_auto_mute}, {"enabled_confirmed", s.court_enabled_confirmed},
        {"engine_mode", s.court_engine_mode}, {"local_model_id", s.court_local_model_id},
        {"mic_device_id", s.court_mic_device_id}, {"prevent_sleep", s.court_prevent_sleep}}},
      {"lawyer_profile",
       {{"law_firm_address", l.law_firm_address}, {"law_firm_cn", l.law_firm_cn}, {"law_firm_en", l.law_firm_en},
        {"law_firm_phone", l.law_firm_phone}, {"lawyer_license_no", l.lawyer_license_no},
        {"lawyer_name", l.lawyer_name}, {"lawyer_phone", l.lawyer_phone}, {"lawyer_title", l.lawyer_title}}},
      {"llm_profile_id", s.llm_profile_id},
      {"onboarding_completed", s.onboarding_completed},
      {"options",
       {{"dpi", s.dpi}, {"dpi_upgraded_v031", true}, {"local_ocr", s.local_ocr}, {"max_tokens", s.max_tokens},
        {"thinking", s.thinking}, {"tile_grid", s.tile_grid}, {"tile_overlap", s.tile_overlap},
        {"workers", s.workers}}},
      {"profiles", std::move(profiles)},
      {"security_level", "byok"},
      {"telemetry_enabled", s.telemetry_enabled},
      {"ui_lang", s.ui_lang},
      {"vlm",
       {{"api_key", s.api_key}, {"base_url", s.base_url}, {"llm_model", s.llm_model}, {"model", s.model},
        {"provider", s.provider}}},
  };
}

std::string settings_file_text(const VlmSettings& s) { return util::dump_pretty(settings_to_json(s)); }

// Writes the complete record rather than the changed fields, so the caller must pass settings that
// already hold everything to be kept.
std::expected<void, std::string> write_settings_file(const std::filesystem::path& path, const VlmSettings& s) {
  auto written = util::write_secret_file(path, settings_file_text(s));
  if (!written) return std::unexpected("保存配置失败: " + written.error());
  return {};
}

}  // namespace state
