/*
 * Runs a case analysis as one or two engine stages on a detached thread. spawn_case_analysis()
 * looks the action up in a fixed table, gathers all the thread needs into an AnalysisJob,
 * registers the job and returns its identifier at once. run_analysis_job() then goes through the
 * plan's stages in order and reports progress and one closing event through AnalysisJob::emit(),
 * which masks the configuration's keys in each message.
 */
#include "sidecar/analysis_job.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <thread>
#include <vector>

#include "sidecar/engine.h"
#include "sidecar/model_payload.h"
#include "util/failure.h"
#include "util/ids.h"
#include "util/secret_mask.h"

namespace sidecar {

namespace {

// openings is read with the index of stages, so both lists need the same length. The views point
// at string literals and stay valid for the whole run.
struct ActionPlan {
  std::string_view action;
  std::vector<std::string_view> stages;  // sub-commands, in order
  std::string_view mode;
  std::vector<std::string_view> openings;  // one opening message per stage
};

// The table is static because a running job keeps a pointer into it. A new action also needs the
// array size raised in both places.
const std::array<ActionPlan, 5>& action_plans() {
  static const std::array<ActionPlan, 5> plans = {{
      {"extract_rules", {"extract"}, "rules", {"正在执行本地离线规则主体与公章校准…"}},
      {"analyze_rules", {"analyze"}, "rules", {"正在执行本地离线规则体检…"}},
      {"extract_llm", {"extract"}, "llm", {"正在启动 DeepSeek 深度时间线与主体抽取…"}},
      {"analyze_llm", {"analyze"}, "llm", {"正在启动 DeepSeek 跨证据矛盾排查…"}},
      {"full_ai_audit",
       {"extract", "analyze"},
       "llm",
       {"阶段 1/2：DeepSeek 深度抽取事实时间线与涉案主体…", "阶段 2/2：DeepSeek 跨文书矛盾与举证缺口排查…"}},
  }};
  return plans;
}

// Holds copies and shared pointers only, apart from plan, because the thread outlives the call and
// the request that started it.
struct AnalysisJob {
  std::string job_id, case_id, action;
  const ActionPlan* plan = nullptr;
  std::filesystem::path python, vault_root, db_path;
  std::optional<std::string> config;
  std::vector<std::string> secrets;  // the configuration's keys, masked in every event
  std::shared_ptr<state::JobControl> control;
  std::shared_ptr<state::JobRegistry> jobs;
  std::shared_ptr<state::AppHandle> handle;

  // The result of sending is dropped on purpose: a failed event must not stop the analysis.
  // Masking here covers engine progress and failure texts alike.
  void emit(const std::string& stage, const std::string& message, std::optional<std::uint64_t> done = std::nullopt,
            std::optional<std::uint64_t> total = std::nullopt,
            std::optional<std::uint64_t> tokens = std::nullopt) const {
    (void)handle->emit("analysis-event", analysis_event(job_id, case_id, action, stage,
                                                        util::mask_secrets(message, secrets), done, total, tokens));
  }
};

void run_analysis_job(const AnalysisJob& job) {
  std::expected<void, std::string> result;
  // A failure that escapes a stage (memory running out) fails the job, not the program.
  try {
    // The first stage that fails ends the loop: when extract fails in full_ai_audit, analyze is
    // not started and the error of extract is the one reported.
    for (std::size_t i = 0; i < job.plan->stages.size(); ++i) {
      job.emit("running", std::string(job.plan->openings[i]));
      result = run_cli_stage(job.control, job.python, job.vault_root, job.db_path, std::string(job.plan->stages[i]),
                             job.case_id, std::string(job.plan->mode), job.config,
                             [&](const std::string& stage, auto done, auto total, auto tokens, std::string message) {
                               job.emit(stage, message, done, total, tokens);
                             });
      if (!result) break;
    }
  } catch (...) {
    // The exception may have left the engine process running, so it is ended before the job is
    // reported as over.
    kill_and_reap(*job.control);
    result = std::unexpected(util::failure_text(std::current_exception()));
  }
  // Removed before the closing event, so that a listener which reacts to that event no longer
  // finds the job registered.
  job.jobs->remove_job(job.job_id);
  // Cancellation arrives as an error too, told apart from a real failure by its text kCancelled.
  if (result) {
    job.emit("completed", "分析任务已全部完成！");
  } else if (result.error() == kCancelled) {
    job.emit("cancelled", "分析任务已中止");
  } else {
    job.emit("failed", "分析失败: " + result.error());
  }
}

}  // namespace

void read_record(util::RecordReader& r, AnalysisRequest& in) {
  r.required("case_id", in.case_id);
  r.required("action", in.action);
  r.optional("thinking", in.thinking);
}

// All eight keys are set in each event; a count that was not given becomes null instead of being
// left out.
util::OrderedJson analysis_event(const std::string& job_id, const std::string& case_id, const std::string& action,
                                 const std::string& stage, const std::string& message,
                                 std::optional<std::uint64_t> done, std::optional<std::uint64_t> total,
                                 std::optional<std::uint64_t> total_tokens) {
  util::OrderedJson j;
  j["job_id"] = job_id;
  j["case_id"] = case_id;
  j["action"] = action;
  j["stage"] = stage;
  j["message"] = message;
  j["done"] = util::or_null(done);
  j["total"] = util::or_null(total);
  j["total_tokens"] = util::or_null(total_tokens);
  return j;
}

// Everything that can be refused is checked before register_job(), so those early returns have
// nothing to undo.
std::expected<std::string, std::string> spawn_case_analysis(const std::shared_ptr<state::AppHandle>& handle,
                                                            state::AppState& app, const AnalysisRequest& req) {
  const auto& plans = action_plans();
  auto plan = std::ranges::find_if(plans, [&](const ActionPlan& p) { return p.action == req.action; });
  if (plan == plans.end()) return std::unexpected("不支持的分析动作: " + req.action);

  AnalysisJob job;
  job.db_path = app.get_db_path();
  job.vault_root = app.vault_root;
  job.python = app.python_path;
  // Language-model mode sends {case_id, security_level, vlm, options}; rules
  // mode sends nothing, but the case must exist.
  if (plan->mode == "llm") {
    auto model = case_model_block(app, req.case_id, req.thinking);
    if (!model) return std::unexpected(model.error());
    util::Json config = std::move(model->config);
    // At most 5 workers: a setting of 12 becomes 5, a setting of 3 stays 3.
    config["options"]["workers"] = std::min<std::uint32_t>(app.get_settings().workers, 5);
    config["case_id"] = req.case_id;
    config["security_level"] = model->case_summary.security_level;
    // Taken from the finished configuration, before it is turned into text, so that emit() knows
    // what to mask.
    job.secrets = util::secret_values(config);
    job.config = util::dump_compact(config);
  } else if (auto found = find_case(app, req.case_id); !found) {
    return std::unexpected(found.error());
  }

  job.job_id = util::new_id("anm_", 10);
  job.case_id = req.case_id;
  job.action = req.action;
  job.plan = &*plan;
  job.control = app.register_job(job.job_id);
  job.jobs = app.jobs;
  job.handle = handle;

  // Copied first because the job is moved into the thread's closure, while the identifier is still
  // needed for the clean-up and the answer.
  const std::string job_id = job.job_id;
  try {
    // Nobody joins the thread; the closure owns the job until the run ends. If the thread can't
    // start, the registration made above is taken back.
    std::thread([job = std::move(job)] { run_analysis_job(job); }).detach();
  } catch (const std::system_error& e) {
    app.jobs->remove_job(job_id);
    return std::unexpected(std::string(kAnalysisThreadFailure) + e.what());
  }
  return job_id;
}

}  // namespace sidecar
