/*
 * Builds the model part of an engine configuration for a case. case_model_block chains the steps:
 * the case is found by id, its security level selects the endpoint, and endpoint and options
 * become the JSON. The first failing step ends the chain with its message.
 */
#include "sidecar/model_payload.h"

#include "state/public_settings.h"

namespace sidecar {

std::expected<db::CaseSummary, std::string> find_case(state::AppState& app, const std::string& case_id) {
  auto cases = db::list_cases(app.get_db_path());
  if (!cases) return std::unexpected(cases.error());
  // The list is a local copy, so the match can be moved out of it.
  for (auto& c : *cases)
    if (c.id == case_id) return std::move(c);
  return std::unexpected("案件不存在: " + case_id);
}

util::Json endpoint_block(const state::ResolvedEndpoint& endpoint) {
  return util::Json{{"provider", endpoint.provider},
                    {"model", endpoint.model},
                    {"base_url", endpoint.base_url},
                    {"api_key", endpoint.api_key}};
}

util::Json options_block(const std::optional<std::string>& thinking) {
  // Only a missing value becomes "disabled"; an empty string is passed on as given.
  return util::Json{{"thinking", thinking.value_or("disabled")}};
}

std::expected<CaseModel, std::string> case_model_block(state::AppState& app, const std::string& case_id,
                                                       const std::optional<std::string>& thinking) {
  auto found = find_case(app, case_id);
  if (!found) return std::unexpected(found.error());
  auto endpoint = app.resolve_endpoint(found->security_level, "llm");
  if (!endpoint) return std::unexpected(endpoint.error());
  // Built before the return moves `endpoint` away. The block contains the API key, so `config` has
  // to be handled as a secret.
  util::Json config{{"vlm", endpoint_block(*endpoint)}, {"options", options_block(thinking)}};
  return CaseModel{std::move(*found), std::move(*endpoint), std::move(config)};
}

util::Json lawyer_profile_block(state::AppState& app) { return util::Json(state::to_json(app.get_settings().lawyer_profile)); }

}  // namespace sidecar
