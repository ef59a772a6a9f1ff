// The partial settings update sent by the front end, and how it changes a
// settings record: values outside an accept-list are dropped, numbers are
// clamped, masked or blank keys never replace stored ones.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "state/settings.h"
#include "util/json.h"

namespace state {

struct UpdateSettingsPayload {
  std::optional<std::string> ui_lang;
  std::optional<std::string> chat_send_key;
  std::optional<std::string> compute_routing_mode;
  std::optional<std::string> active_profile_id;
  std::optional<std::string> llm_profile_id;
  std::optional<std::string> db_path;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> llm_model;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  std::optional<std::uint32_t> dpi;
  std::optional<std::string> local_ocr;
  std::optional<std::string> tile_grid;
  std::optional<double> tile_overlap;
  std::optional<std::string> thinking;
  std::optional<std::uint32_t> workers;
  std::optional<std::uint32_t> max_tokens;
  std::optional<bool> auto_route_by_security;
  std::optional<bool> cn_compliance_lock;
  std::optional<bool> telemetry_enabled;
  std::optional<bool> advanced_mode;
  std::optional<bool> onboarding_completed;
  std::optional<std::string> asr_provider;
  std::optional<std::string> asr_base_url;
  std::optional<std::string> asr_model;
  std::optional<std::string> asr_api_key;
  std::optional<LawyerProfile> lawyer_profile;
  std::optional<bool> court_enabled_confirmed;
  std::optional<bool> court_auto_mute;
  std::optional<bool> court_prevent_sleep;
  std::optional<std::string> court_engine_mode;
  std::optional<std::string> court_local_model_id;
  std::optional<std::string> court_mic_device_id;
};
// Absent or null keys stay unset; a wrong type anywhere fails the whole read.
void read_record(util::RecordReader& r, UpdateSettingsPayload& p);

// The trimmed `db_path` of the payload when it asks for a new database path
// (non-empty after trimming), nothing when it does not. A path that is not
// absolute, or is a "file:" URI, is refused with a message: the vault is
// opened with URI names allowed, so a URI here could change how it opens.
// A path that holds something other than a vault is refused too
// (db::check_vault_path): schema assurance would write into it.
std::expected<std::optional<std::string>, std::string> checked_db_path(const UpdateSettingsPayload& p);

// Nothing when the payload's endpoint addresses (`base_url`, `asr_base_url`)
// are absent or unambiguous; otherwise the refusal of
// net::check_endpoint_address ("模型接口地址无效: {url}").
std::expected<void, std::string> checked_endpoint_addresses(const UpdateSettingsPayload& p);

// Applies every settings field of the payload (all but `db_path`) in the
// fixed order, then syncs the legacy fields from the active profile.
void apply_settings_update(VlmSettings& s, const UpdateSettingsPayload& p);

}  // namespace state
