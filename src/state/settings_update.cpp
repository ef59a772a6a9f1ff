/*
 * Applies a partial settings change sent as a payload of optional fields. read_record fills the
 * payload, the two checked_ functions report bad paths and addresses as errors, and
 * apply_settings_update changes the record in memory. The apply step calls neither check and
 * returns no error: it skips or clamps values it cannot take, so a caller that wants a refusal
 * must run the checks first. An unset field means no change. Endpoint edits go to the active
 * profile and reach the legacy fields through the final sync.
 */
#include "state/settings_update.h"

#include <algorithm>
#include <filesystem>

#include "db/vault.h"
#include "net/endpoint_address.h"
#include "state/profiles.h"
#include "util/case_fold.h"
#include "util/text.h"

namespace state {

void read_record(util::RecordReader& r, UpdateSettingsPayload& p) {
  r.optional("ui_lang", p.ui_lang);
  r.optional("chat_send_key", p.chat_send_key);
  r.optional("compute_routing_mode", p.compute_routing_mode);
  r.optional("active_profile_id", p.active_profile_id);
  r.optional("llm_profile_id", p.llm_profile_id);
  r.optional("db_path", p.db_path);
  r.optional("provider", p.provider);
  r.optional("model", p.model);
  r.optional("llm_model", p.llm_model);
  r.optional("base_url", p.base_url);
  r.optional("api_key", p.api_key);
  r.optional("dpi", p.dpi);
  r.optional("local_ocr", p.local_ocr);
  r.optional("tile_grid", p.tile_grid);
  r.optional("tile_overlap", p.tile_overlap);
  r.optional("thinking", p.thinking);
  r.optional("workers", p.workers);
  r.optional("max_tokens", p.max_tokens);
  r.optional("auto_route_by_security", p.auto_route_by_security);
  r.optional("cn_compliance_lock", p.cn_compliance_lock);
  r.optional("telemetry_enabled", p.telemetry_enabled);
  r.optional("advanced_mode", p.advanced_mode);
  r.optional("onboarding_completed", p.onboarding_completed);
  r.optional("asr_provider", p.asr_provider);
  r.optional("asr_base_url", p.asr_base_url);
  r.optional("asr_model", p.asr_model);
  r.optional("asr_api_key", p.asr_api_key);
  // Taken as raw JSON first so that read_lawyer_profile applies the same rules as for the settings
  // file. Its error gets the outer field name added, as in "... at field `lawyer_name` at field
  // `lawyer_profile`".
  std::optional<util::Json> lawyer;
  r.optional("lawyer_profile", lawyer);
  if (lawyer) {
    auto lp = read_lawyer_profile(*lawyer);
    if (lp) p.lawyer_profile = std::move(*lp);
    else r.fail(lp.error() + " at field `lawyer_profile`");
  }
  r.optional("court_enabled_confirmed", p.court_enabled_confirmed);
  r.optional("court_auto_mute", p.court_auto_mute);
  r.optional("court_prevent_sleep", p.court_prevent_sleep);
  r.optional("court_engine_mode", p.court_engine_mode);
  r.optional("court_local_model_id", p.court_local_model_id);
  r.optional("court_mic_device_id", p.court_mic_device_id);
}

// Three outcomes: an empty optional when no path was sent or it is blank, the trimmed path when it
// passes, or an error text. apply_settings_update does not touch db_path, so the caller has to act
// on the returned value.
std::expected<std::optional<std::string>, std::string> checked_db_path(const UpdateSettingsPayload& p) {
  if (!p.db_path) return std::nullopt;
  std::string path = util::trim(*p.db_path);
  if (path.empty()) return std::nullopt;
  // The prefix test ignores case, so "FILE:/a.db" is refused as well. The vault check below
  // therefore sees absolute paths only.
  if (util::ascii_lower(path).starts_with("file:") || !std::filesystem::path(path).is_absolute())
    return std::unexpected("数据库路径必须是绝对路径（不接受相对路径或 file: URI）: " + path);
  if (auto vault = db::check_vault_path(path); !vault) return std::unexpected(vault.error());
  return path;
}

std::expected<void, std::string> checked_endpoint_addresses(const UpdateSettingsPayload& p) {
  // The loop walks pointers to optionals: *url tests whether a value was sent and **url is its
  // text. The first failure is returned, with base_url checked before asr_base_url.
  for (const auto* url : {&p.base_url, &p.asr_base_url})
    if (*url)
      if (auto ok = net::check_endpoint_address(**url); !ok) return ok;
  return {};
}

namespace {

bool has_profile(const VlmSettings& s, std::string_view id) {
  return std::any_of(s.profiles.begin(), s.profiles.end(), [&](const ModelProfile& p) { return p.id == id; });
}

// Trimmed and lower-cased; applied only when in `allowed`.
void apply_choice(const std::optional<std::string>& in, std::initializer_list<std::string_view> allowed,
                  std::string& out) {
  if (!in) return;
  // " ZH " is applied as "zh"; "fr" is dropped without an error and the old value stays.
  std::string v = util::unicode_lower(util::trim(*in));
  if (std::find(allowed.begin(), allowed.end(), v) != allowed.end()) out = std::move(v);
}

void apply_trimmed(const std::optional<std::string>& in, std::string& out) {
  // A blank text is a real value here and clears the field; leaving the field unset is how a
  // sender keeps the old one.
  if (in) out = util::trim(*in);
}

// A key replaces the stored one only when it is a real, new key.
void apply_key(const std::optional<std::string>& in, std::string& out) {
  if (!in) return;
  // The front end holds the mask and not the key, so a form sent back unchanged may carry the
  // mask; storing that would destroy the real key. A blank text is ignored too, so a key cannot be
  // cleared this way.
  std::string v = util::trim(*in);
  if (!v.empty() && !is_masked_key(v)) out = std::move(v);
}

void apply_flag(const std::optional<bool>& in, bool& out) {
  if (in) out = *in;
}

void apply_profile_choices(VlmSettings& s, const UpdateSettingsPayload& p) {
  if (p.active_profile_id) {
    std::string id = util::trim(*p.active_profile_id);
    // The active id must name an existing profile, since apply_endpoint and the sync look it up.
    // Blank or unknown ids leave the old choice.
    if (!id.empty() && has_profile(s, id)) s.active_profile_id = std::move(id);
  }
  if (p.llm_profile_id) {
    std::string id = util::trim(*p.llm_profile_id);
    // Unlike the active id, this one may be blank, which removes the choice.
    if (id.empty() || has_profile(s, id)) s.llm_profile_id = std::move(id);
  }
}

void apply_options(VlmSettings& s, const UpdateSettingsPayload& p) {
  if (p.dpi) {
    // Out-of-range numbers are moved to the nearest limit instead of refused: 50 becomes 72 and
    // 600 becomes 400.
    s.dpi = std::clamp<std::uint32_t>(*p.dpi, 72, 400);
    s.dpi_upgraded_v031 = true;
  }
  apply_choice(p.local_ocr, {"off", "auto", "rapidocr", "apple_vision"}, s.local_ocr);
  apply_trimmed(p.tile_grid, s.tile_grid);
  // Kept between 0 and 0.25: -0.1 becomes 0 and 0.4 becomes 0.25.
  if (p.tile_overlap) s.tile_overlap = std::min(std::max(*p.tile_overlap, 0.0), 0.25);
  apply_trimmed(p.thinking, s.thinking);
  // Kept between 1 and 12, so 0 becomes 1 and 20 becomes 12.
  if (p.workers) s.workers = *p.workers == 0 ? 1 : std::min<std::uint32_t>(*p.workers, 12);
  if (p.max_tokens) s.max_tokens = std::clamp<std::uint32_t>(*p.max_tokens, 512, 32768);
}

LawyerProfile trimmed_lawyer(const LawyerProfile& in) {
  // Positional initialisation in the field order of LawyerProfile. The fields are all strings, so
  // a swapped pair would compile and store values under the wrong names.
  LawyerProfile l{util::trim(in.law_firm_cn),    util::trim(in.law_firm_en),  util::trim(in.law_firm_address),
                  util::trim(in.law_firm_phone), util::trim(in.lawyer_name),  util::trim(in.lawyer_title),
                  util::trim(in.lawyer_license_no), util::trim(in.lawyer_phone)};
  if (l.lawyer_title.empty()) l.lawyer_title = kDefaultLawyerTitle;
  return l;
}

void apply_courtroom(VlmSettings& s, const UpdateSettingsPayload& p) {
  apply_flag(p.court_enabled_confirmed, s.court_enabled_confirmed);
  apply_flag(p.court_auto_mute, s.court_auto_mute);
  apply_flag(p.court_prevent_sleep, s.court_prevent_sleep);
  if (p.court_engine_mode) {
    std::string mode = util::ascii_lower(util::trim(*p.court_engine_mode));
    // Both modes are accepted for the running program, but read_courtroom restores just the local
    // one from the file.
    if (mode == "local_gemma4_e2b" || mode == "cloud_hybrid") s.court_engine_mode = std::move(mode);
  }
  if (p.court_local_model_id) {
    std::string id = util::trim(*p.court_local_model_id);
    if (!id.empty()) s.court_local_model_id = std::move(id);
  }
  apply_trimmed(p.court_mic_device_id, s.court_mic_device_id);
}

void apply_endpoint(VlmSettings& s, const UpdateSettingsPayload& p) {
  // Edits go into the profile and not into the legacy fields, because the sync at the end of the
  // update would overwrite those. With no matching profile the endpoint values are dropped.
  auto it = std::find_if(s.profiles.begin(), s.profiles.end(),
                         [&](const ModelProfile& m) { return m.id == s.active_profile_id; });
  if (it == s.profiles.end()) return;
  apply_trimmed(p.provider, it->provider);
  apply_trimmed(p.model, it->vlm_model);
  apply_trimmed(p.llm_model, it->llm_model);
  apply_trimmed(p.base_url, it->base_url);
  apply_key(p.api_key, it->api_key);
}

}  // namespace

void apply_settings_update(VlmSettings& s, const UpdateSettingsPayload& p) {
  apply_choice(p.ui_lang, {"zh", "en", "ja"}, s.ui_lang);
  apply_choice(p.chat_send_key, {"enter", "mod_enter"}, s.chat_send_key);
  apply_choice(p.compute_routing_mode, {"split", "unified"}, s.compute_routing_mode);
  // Must run before apply_endpoint: a payload that switches the active profile and also sends a
  // base_url then edits the newly chosen profile, not the previous one.
  apply_profile_choices(s, p);
  apply_flag(p.auto_route_by_security, s.auto_route_by_security);
  apply_flag(p.cn_compliance_lock, s.cn_compliance_lock);
  apply_flag(p.telemetry_enabled, s.telemetry_enabled);
  apply_flag(p.advanced_mode, s.advanced_mode);
  apply_flag(p.onboarding_completed, s.onboarding_completed);
  apply_trimmed(p.asr_provider, s.asr_provider);
  apply_trimmed(p.asr_base_url, s.asr_base_url);
  apply_trimmed(p.asr_model, s.asr_model);
  apply_key(p.asr_api_key, s.asr_api_key);
  apply_options(s, p);
  // Replaces the whole record. A name missing from the payload becomes empty instead of keeping
  // its old value, and a blank title becomes the default title.
  if (p.lawyer_profile) s.lawyer_profile = trimmed_lawyer(*p.lawyer_profile);
  apply_courtroom(s, p);
  apply_endpoint(s, p);
  // Last, so that the legacy fields pick up both a changed active id and the edits just made to
  // that profile.
  sync_legacy_fields_from_active(s);
}

}  // namespace state
