// The views of the settings and of a profile that the front end receives:
// every API key replaced by a set flag and a masked form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "state/settings.h"
#include "util/json.h"

namespace state {

struct PublicProfile {
  std::string id;
  std::string name;
  std::string mode;
  std::string provider;
  std::string base_url;
  bool has_api_key = false;
  std::string api_key_masked;
  std::string vlm_model;
  std::string llm_model;
  bool requires_api_key = false;
  std::string network_scope;
};

struct PublicSettings {
  std::string ui_lang;
  std::string chat_send_key;
  std::string compute_routing_mode;
  std::string llm_profile_id;
  std::string vault_root;
  std::string db_path;
  std::string python_path;
  std::string provider;
  std::string model;
  std::string llm_model;
  std::string base_url;
  bool has_api_key = false;
  std::string api_key_masked;
  std::uint32_t dpi = 0;
  std::string local_ocr;
  std::string tile_grid;
  double tile_overlap = 0;
  std::string thinking;
  std::uint32_t workers = 0;
  std::uint32_t max_tokens = 0;
  std::string active_profile_id;
  bool auto_route_by_security = false;
  bool cn_compliance_lock = false;
  bool telemetry_enabled = false;
  bool advanced_mode = false;
  bool onboarding_completed = false;
  std::vector<PublicProfile> profiles;
  std::string asr_provider;
  std::string asr_base_url;
  std::string asr_model;
  bool has_asr_api_key = false;
  std::string asr_api_key_masked;
  LawyerProfile lawyer_profile;
  bool court_enabled_confirmed = false;
  bool court_auto_mute = false;
  bool court_prevent_sleep = false;
  std::string court_engine_mode;
  std::string court_local_model_id;
  std::string court_mic_device_id;
};

// The masked form of a key: empty for a blank key; "••••" for a key
// shorter than 16 characters (after trimming), so neither its length nor any
// of its characters shows; otherwise the first four characters, four bullets
// and the last four. Every non-empty form holds the run "••••".
std::string mask_key(std::string_view key);

PublicProfile to_public_profile(const ModelProfile& profile);

// The view of a settings copy with the three paths of the application state
// (paths as text, bytes that are not UTF-8 replaced by U+FFFD).
PublicSettings make_public_settings(const VlmSettings& settings, const std::filesystem::path& vault_root,
                                    const std::filesystem::path& db_path, const std::filesystem::path& python_path);

// JSON objects with the keys in the order the front end expects.
util::OrderedJson to_json(const PublicProfile& p);
util::OrderedJson to_json(const PublicSettings& s);
util::OrderedJson to_json(const LawyerProfile& l);

}  // namespace state
