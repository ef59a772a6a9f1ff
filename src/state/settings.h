// The settings record, its two companion records, and the settings file
// `.deepseek.secret.json` in the data root: defaults, the lenient loader with
// its repairs, and the writer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace state {

inline constexpr const char* kSettingsFileName = ".deepseek.secret.json";
inline constexpr const char* kDefaultLawyerTitle = "律师";

// One model endpoint profile.
struct ModelProfile {
  std::string id;
  std::string name;
  std::string mode;  // "saas", "byok", "local" or "on_premise"
  std::string provider;
  std::string base_url;
  std::string api_key;
  std::string vlm_model;
  std::string llm_model;
  bool requires_api_key = true;

  bool operator==(const ModelProfile&) const = default;
};

// The lawyer's identity for drafting, chat and minutes.
struct LawyerProfile {
  std::string law_firm_cn;
  std::string law_firm_en;
  std::string law_firm_address;
  std::string law_firm_phone;
  std::string lawyer_name;
  std::string lawyer_title = kDefaultLawyerTitle;
  std::string lawyer_license_no;
  std::string lawyer_phone;

  bool operator==(const LawyerProfile&) const = default;
};

// Every user preference. The default constructor gives the defaults,
// including the built-in profile list.
struct VlmSettings {
  VlmSettings();

  std::string ui_lang = "zh";
  std::string chat_send_key = "enter";
  std::string compute_routing_mode = "unified";
  std::string llm_profile_id;
  // Legacy single-endpoint fields: a copy of the active profile.
  std::string provider = "qwen_dashscope";
  std::string model = "qwen3-vl-plus";
  std::string llm_model = "qwen-plus";
  std::string base_url;  // the DashScope endpoint
  std::string api_key;
  // Transcription options handed to the engine.
  std::uint32_t dpi = 300;
  bool dpi_upgraded_v031 = true;
  std::string local_ocr = "auto";
  std::string tile_grid = "2x3";
  double tile_overlap = 0.06;
  std::string thinking = "disabled";
  std::uint32_t workers = 5;
  std::uint32_t max_tokens = 8192;
  std::string active_profile_id;
  std::vector<ModelProfile> profiles;
  bool auto_route_by_security = true;
  bool cn_compliance_lock = false;
  bool telemetry_enabled = true;
  bool advanced_mode = false;
  bool onboarding_completed = false;
  std::string asr_provider = "auto";
  std::string asr_base_url;
  std::string asr_model = "FunAudioLLM/SenseVoiceSmall";
  std::string asr_api_key;
  LawyerProfile lawyer_profile;
  bool court_enabled_confirmed = false;
  bool court_auto_mute = true;
  bool court_prevent_sleep = true;
  std::string court_engine_mode = "local_gemma4_e2b";
  std::string court_local_model_id = "gemma4:e2b";
  std::string court_mic_device_id;

  bool operator==(const VlmSettings&) const = default;
};

// Copies the profile's provider, models, base URL and key into the legacy
// fields (the file's `vlm` section).
void sync_legacy_fields_from(VlmSettings& settings, const ModelProfile& profile);

// Copies the first profile whose id equals `active_profile_id` into the
// legacy fields; with no such profile nothing changes.
void sync_legacy_fields_from_active(VlmSettings& settings);

// Reads a `LawyerProfile` object: each of the eight keys, when present, must
// be a string (a missing one reads as empty, the title included); other keys
// are ignored. The error names the problem.
std::expected<LawyerProfile, std::string> read_lawyer_profile(const util::Json& v);

// Reads the settings file. Nothing when the file is missing, unreadable, not
// UTF-8 or not JSON; otherwise the defaults overlaid with every key that
// reads by its rule (wrong types and refused values keep the default), the
// stored profile list completed with the built-ins, legacy fields synced.
std::optional<VlmSettings> load_vlm_from_secret_file(const std::filesystem::path& path);

// The same rules applied to the file's text, and to an already parsed value.
std::optional<VlmSettings> settings_from_text(std::string_view text);
VlmSettings settings_from_json(const util::Json& root);

// The file's JSON object (keys sorted at every level).
util::Json settings_to_json(const VlmSettings& settings);
// The file's exact text: two-space indent, sorted keys, UTF-8 kept, final
// line feed.
std::string settings_file_text(const VlmSettings& settings);

// Writes the settings file at `path` as a secret file (0600 from creation,
// temporary file renamed over). Error: "保存配置失败: " and the system text.
std::expected<void, std::string> write_settings_file(const std::filesystem::path& path, const VlmSettings& settings);

}  // namespace state
