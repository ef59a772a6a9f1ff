// Semantic organization plans through the engine: a new plan (with a model,
// or by rules when asked or when no endpoint can be used outside "llm"),
// the plan saved last, and applying a plan's items to the vault. The
// application never reads a plan: it hands requests on and answers the
// engine's value unchanged or one message.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "state/app_state.h"
#include "util/json.h"

namespace sidecar {

struct ProposeSemanticOrganizeRequest {
  static constexpr bool kAllowArray = true;
  std::string case_id;
  std::optional<std::string> mode;
  std::optional<std::string> instruction;
  std::optional<std::string> profile;
  std::optional<std::string> lang;
  std::optional<std::string> side;
  std::optional<bool> minimal;
  std::optional<std::string> thinking;
};

struct ApplySemanticOrganizeRequest {
  static constexpr bool kAllowArray = true;
  std::string case_id;
  util::Json items;
  std::optional<bool> apply_renames;
  std::optional<bool> lock_standard_folders;
  std::optional<bool> use_custom_folders;
};

void read_record(util::RecordReader& r, ProposeSemanticOrganizeRequest& v);
void read_record(util::RecordReader& r, ApplySemanticOrganizeRequest& v);

// `semantic-organize-propose --case-id ID --config-stdin` with {mode,
// instruction, profile, lang, side, minimal} and, when an endpoint is
// resolved, {vlm, options}. Mode "rules" looks nothing up; "llm" fails with
// the resolver's message; any other mode falls back to "rules" without one.
std::expected<util::Json, std::string> propose_semantic_organization(state::AppState& app,
                                                                     const ProposeSemanticOrganizeRequest& req);

// `semantic-organize-saved --case-id ID` without input: its value, or
// {"plan": null} when it fails or prints anything but one JSON value.
// Only a failed start or wait is a message: "读取语义整理预案失败: {}".
std::expected<util::Json, std::string> get_saved_semantic_plan(state::AppState& app, const std::string& case_id);

// `semantic-organize-apply --case-id ID` with {items, apply_renames,
// lock_standard_folders, use_custom_folders} (no flag announces the input).
std::expected<util::Json, std::string> apply_semantic_organization(state::AppState& app,
                                                                   const ApplySemanticOrganizeRequest& req);

}  // namespace sidecar
