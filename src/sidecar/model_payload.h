// The parts of an engine configuration that name a model: the case the call
// is made for, the endpoint resolved for that case and the model options.
// Shared by every engine operation that calls a model for a case.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "db/case_summary.h"
#include "state/app_state.h"
#include "util/json.h"

namespace sidecar {

// The case whose id equals `case_id` byte for byte, from a full case list.
// Failure: the message of db::list_cases unchanged, or "案件不存在: {case_id}".
std::expected<db::CaseSummary, std::string> find_case(state::AppState& app, const std::string& case_id);

// The `vlm` object: {provider, model, base_url, api_key} of the endpoint.
util::Json endpoint_block(const state::ResolvedEndpoint& endpoint);

// The `options` object: {thinking}, the request's value unchanged or
// "disabled" when it has none.
util::Json options_block(const std::optional<std::string>& thinking);

// The model endpoint block of a case: the case looked up (find_case), the
// endpoint resolved for its security level and the purpose "llm", and the
// engine input's {vlm: endpoint_block, options: options_block(thinking)}.
// Failure: find_case's message or the resolution's, unchanged; nothing runs.
struct CaseModel {
  db::CaseSummary case_summary;
  state::ResolvedEndpoint endpoint;
  util::Json config;  // {vlm, options}
};
std::expected<CaseModel, std::string> case_model_block(state::AppState& app, const std::string& case_id,
                                                       const std::optional<std::string>& thinking);

// The lawyer profile of the current settings, its eight members.
util::Json lawyer_profile_block(state::AppState& app);

}  // namespace sidecar
