// Model profiles: the built-in list, its completion on load, mode derivation,
// and the profile operations as changes of a settings record. AppState wraps
// the operations with its lock and the file write.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "state/settings.h"
#include "util/json.h"

namespace state {

inline constexpr const char* kPrimaryProfileId = "prof_primary";
inline constexpr const char* kDashScopeProfileId = "prof_dashscope_qwen3vl";
inline constexpr const char* kDeepSeekProfileId = "prof_deepseek_byok";
inline constexpr const char* kOllamaProfileId = "prof_ollama";
inline constexpr const char* kLmStudioProfileId = "prof_lmstudio";
inline constexpr const char* kHostedProfileId = "prof_tessorin_saas";

// "on_premise" for a private host, "local" for loopback, otherwise "byok".
std::string mode_for_base_url(std::string_view base_url);

ModelProfile builtin_dashscope_profile();
ModelProfile builtin_hosted_profile();

// The active identifier ("prof_primary") and the built-in list made from the
// five legacy fields.
std::pair<std::string, std::vector<ModelProfile>> default_profiles_from(const std::string& provider,
                                                                        const std::string& model,
                                                                        const std::string& llm_model,
                                                                        const std::string& base_url,
                                                                        const std::string& api_key);

// Completes a non-empty stored list: appends the DashScope built-in when no
// profile points at DashScope, then the hosted built-in when no profile is of
// mode "saas" or has its identifier.
void complete_stored_profiles(std::vector<ModelProfile>& profiles);

// What the front end sends to add or change a profile.
struct UpsertProfilePayload {
  std::optional<std::string> id;
  std::string name;
  std::string mode;
  std::string provider;
  std::string base_url;
  std::optional<std::string> api_key;
  std::optional<bool> clear_api_key;
  std::string vlm_model;
  std::optional<std::string> llm_model;
  std::optional<bool> requires_api_key;
  std::optional<bool> activate;
};
void read_record(util::RecordReader& r, UpsertProfilePayload& p);

// True when `key` holds the four-bullet run of a masked key.
bool is_masked_key(std::string_view key);

// A checked upsert: the trimmed and derived values, ready to apply.
struct ValidatedUpsert {
  std::optional<std::string> id;  // trimmed, non-blank
  ModelProfile fields;            // everything but id and api_key
  std::optional<std::string> new_key;  // trimmed, non-empty, not masked
  bool clear_api_key = false;
  bool activate = true;
};

// Checks the payload (name, base URL, vision model, in that order) and
// derives mode, provider and requires_api_key. The error is the message.
std::expected<ValidatedUpsert, std::string> validate_upsert(const UpsertProfilePayload& p);

// Applies a checked upsert to the record (a new profile gets a fresh "prof_"
// identifier when none was given) and syncs the legacy fields.
void apply_upsert(VlmSettings& s, const ValidatedUpsert& u);

// Makes `profile_id` active. Error: "算力方案不存在: {id}", record unchanged.
std::expected<void, std::string> select_profile(VlmSettings& s, const std::string& profile_id);

// Removes every profile with that identifier and clears `llm_profile_id` when
// it named it. `active_profile_id` is kept; when it no longer names a profile,
// the legacy fields mirror the first profile, the one resolution then uses.
// Errors: "至少需要保留 1 个算力方案" with fewer than two profiles,
// "算力方案不存在: {id}"; record unchanged.
std::expected<void, std::string> delete_profile(VlmSettings& s, const std::string& profile_id);

}  // namespace state
