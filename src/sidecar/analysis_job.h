// The case analysis job: the engine's `extract` and `analyze` stages over a
// whole case on a thread of its own, reported through "analysis-event".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "state/app_handle.h"
#include "state/app_state.h"
#include "util/json.h"

namespace sidecar {

struct AnalysisRequest {
  static constexpr bool kAllowArray = true;
  std::string case_id;
  std::string action;
  std::optional<std::string> thinking;
};
void read_record(util::RecordReader& r, AnalysisRequest& in);

// The payload of one "analysis-event"; counts are null in the job's own events.
util::OrderedJson analysis_event(const std::string& job_id, const std::string& case_id, const std::string& action,
                                 const std::string& stage, const std::string& message,
                                 std::optional<std::uint64_t> done = std::nullopt,
                                 std::optional<std::uint64_t> total = std::nullopt,
                                 std::optional<std::uint64_t> total_tokens = std::nullopt);

// Checks the action, finds the case, resolves the endpoint of a model
// action, registers the job and starts its thread; answers the job
// identifier ("anm_" + 10 hex digits). Failures answer a message and leave no
// job: "不支持的分析动作: {action}", the case lookup's messages, the
// resolver's message, "无法启动分析任务线程: {system error}".
std::expected<std::string, std::string> spawn_case_analysis(const std::shared_ptr<state::AppHandle>& handle,
                                                            state::AppState& app, const AnalysisRequest& req);

}  // namespace sidecar
