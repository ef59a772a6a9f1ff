/*
 * Prepares the input and arguments of three engine commands for semantic plans and hands back the
 * engine's answer. Proposing first settles whether a model can be used, which takes the case's
 * security level and an endpoint resolved for it. Proposing and applying go through
 * run_engine_json, whereas the saved plan is read from the process result directly, so that a
 * failed run can be answered as "no plan" instead of an error.
 */
#include "sidecar/semantic_plan.h"

#include "sidecar/model_payload.h"
#include "sidecar/one_shot.h"

namespace sidecar {

namespace {

const EngineTexts kPropose{"启动文件语义理解整理失败", "等待文件语义理解整理失败", "文件语义理解分析失败", false,
                           "解析语义整理方案失败", true};
// Start and wait failures share one text here; an unsuccessful run or unreadable output is
// answered with a null plan and needs no message.
const EngineTexts kSaved{"读取语义整理预案失败", "读取语义整理预案失败", "", false, "", false};
const EngineTexts kApply{"启动语义整理写库失败", "等待语义整理写库失败", "应用语义整理失败", false,
                         "解析语义整理写库结果失败", false};

}  // namespace

// No defaults are set while reading: absent fields are filled in, or sent as null, when the engine
// input is built.
void read_record(util::RecordReader& r, ProposeSemanticOrganizeRequest& v) {
  r.required("case_id", v.case_id);
  r.optional("mode", v.mode);
  r.optional("instruction", v.instruction);
  r.optional("profile", v.profile);
  r.optional("lang", v.lang);
  r.optional("side", v.side);
  r.optional("minimal", v.minimal);
  r.optional("thinking", v.thinking);
}

void read_record(util::RecordReader& r, ApplySemanticOrganizeRequest& v) {
  r.required("case_id", v.case_id);
  r.required("items", v.items);
  r.optional("apply_renames", v.apply_renames);
  r.optional("lock_standard_folders", v.lock_standard_folders);
  r.optional("use_custom_folders", v.use_custom_folders);
}

std::expected<util::Json, std::string> propose_semantic_organization(state::AppState& app,
                                                                     const ProposeSemanticOrganizeRequest& req) {
  const std::string mode = req.mode.value_or("auto");
  util::Json input{{"mode", mode},
                   {"instruction", req.instruction.value_or("")},
                   {"profile", util::Json(util::or_null(req.profile))},
                   {"lang", req.lang.value_or("zh")},
                   {"side", util::Json(util::or_null(req.side))},
                   {"minimal", req.minimal.value_or(false)}};
  // With "rules" the case is not looked up, so an unknown case identifier is not reported from
  // here.
  if (mode != "rules") {
    auto found = find_case(app, req.case_id);
    if (!found) return std::unexpected(found.error());
    // The security level takes part in choosing the endpoint, which is why the case must be found
    // first.
    auto endpoint = app.resolve_endpoint(found->security_level, "llm");
    // Without an endpoint, "auto" is sent as "rules" and "llm" returns the resolver's message.
    // With one, the mode goes out as requested, together with the vlm and options blocks.
    if (endpoint) {
      input["vlm"] = endpoint_block(*endpoint);
      input["options"] = options_block(req.thinking);
    } else if (mode == "llm") {
      return std::unexpected(endpoint.error());
    } else {
      input["mode"] = "rules";  // no endpoint: the rules answer, as the engine reports
    }
  }
  // The input is moved into the call, so it has to be complete by this point.
  EngineCall call{"semantic-organize-propose", {"--case-id", req.case_id, "--config-stdin"}, std::move(input)};
  return run_engine_json(app, call, kPropose);
}

std::expected<util::Json, std::string> get_saved_semantic_plan(state::AppState& app, const std::string& case_id) {
  const util::Json none{{"plan", nullptr}};
  auto run = run_engine_process(app, EngineCall{"semantic-organize-saved", {"--case-id", case_id}}, kSaved);
  if (!run) return std::unexpected(std::move(run.error()));
  if (!run->success) return none;
  // Repeated keys are tolerated and nesting is limited; output that does not parse gives the same
  // null plan as an unsuccessful run.
  auto value = util::parse_json_checked(util::trim(run->out), util::kMaxJsonDepth, /*unique_keys=*/false);
  return value ? std::move(*value) : none;
}

std::expected<util::Json, std::string> apply_semantic_organization(state::AppState& app,
                                                                   const ApplySemanticOrganizeRequest& req) {
  // Flags left out of the request mean that renames are applied, standard folders are locked and
  // custom folders are not used.
  util::Json input{{"items", req.items},
                   {"apply_renames", req.apply_renames.value_or(true)},
                   {"lock_standard_folders", req.lock_standard_folders.value_or(true)},
                   {"use_custom_folders", req.use_custom_folders.value_or(false)}};
  EngineCall call{"semantic-organize-apply", {"--case-id", req.case_id}, std::move(input)};
  return run_engine_json(app, call, kApply);
}

}  // namespace sidecar
