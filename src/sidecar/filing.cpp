/*
 * Turns filing requests into engine command lines and returns the JSON the engine prints. The
 * operations share one path: check the target folder if something will be written there, collect
 * arguments and standard input in an EngineCall, and pass it to run_engine_json with the texts for
 * its failures. The graph differs by resolving the case's model first, and its input comes from
 * that step.
 */
#include "sidecar/filing.h"

#include <filesystem>

#include "db/case_folders.h"
#include "sidecar/model_payload.h"
#include "sidecar/one_shot.h"

namespace sidecar {

namespace {

constexpr const char* kBroadExportTargetMessage = "导出目标文件夹范围过大，请选择具体的文件夹: ";

// The texts stand in order for a failed start, a failed wait, a failed run and unreadable output.
// refused_target borrows the third, so a refusal reads like a failed run of the same operation.
const EngineTexts kPropose{"启动案卷归位预案脚本失败", "", "生成归位预案失败", false, "解析归位预案 JSON 失败", false};
const EngineTexts kExport{"启动标准案卷导出失败", "等待标准案卷导出失败", "导出实体案卷失败", false,
                          "解析实体案卷导出结果失败", false};
const EngineTexts kAudit{"启动案卷体检脚本失败", "", "案卷体检失败", false, "解析案卷体检结果失败", false};
const EngineTexts kSemantic{"启动自定义语义目录导出失败", "等待自定义语义目录导出失败", "导出自定义语义目录失败", false,
                            "解析自定义语义目录导出结果失败", false};
// The only set with the last flag on; its parse failure is the one documented to carry the
// engine's output beside the reason.
const EngineTexts kGraph{"启动关系图生成失败", "等待关系图生成失败", "生成案件关系图失败", false, "解析案件关系图失败",
                         true};

// A text choice: trimmed, passed with its flag unless absent or blank.
void add_choice(std::vector<std::string>& args, const char* flag, const std::optional<std::string>& value) {
  if (!value) return;
  auto v = util::trim(*value);
  // Flag and value are passed together or not at all, since a flag alone would swallow the next
  // argument: " zh " becomes "--lang" "zh", while "  " adds nothing.
  if (v.empty()) return;
  args.push_back(flag);
  args.push_back(std::move(v));
}

// Shared by the proposal and the standard export, so equal choices give both the same scheme
// arguments.
void add_scheme(std::vector<std::string>& args, const std::optional<std::string>& profile,
                const std::optional<std::string>& lang, const std::optional<std::string>& side, bool minimal) {
  add_choice(args, "--profile", profile);
  add_choice(args, "--lang", lang);
  add_choice(args, "--side", side);
  if (minimal) args.push_back("--minimal");
}

// The refusal of a folder no export may write into, under the run prefix:
// a relative path (the engine would resolve it in the data root) or a
// folder too broad to hold one case's export.
std::optional<std::string> refused_target(const state::AppState& app, const std::string& dir,
                                          const EngineTexts& texts) {
  // Tested first, so the breadth check below only sees absolute paths.
  if (!std::filesystem::path(dir).is_absolute()) return texts.run_failed + ": " + db::kRelativeDirMessage + dir;
  if (!db::is_overly_broad_dir(dir, app.vault_root)) return std::nullopt;
  return texts.run_failed + ": " + kBroadExportTargetMessage + dir;
}

}  // namespace

// These requests may also come as arrays, so the calls here and in the readers below stay in the
// order of the struct's fields.
void read_record(util::RecordReader& r, ProposeFilingRequest& v) {
  r.required("case_id", v.case_id);
  r.optional("profile", v.profile);
  r.optional("lang", v.lang);
  r.optional("side", v.side);
  r.optional_or("minimal", v.minimal);
}

void read_record(util::RecordReader& r, ExportFoldersRequest& v) {
  r.required("case_id", v.case_id);
  r.required("target_dir", v.target_dir);
  r.optional("profile", v.profile);
  r.optional("lang", v.lang);
  r.optional("side", v.side);
  r.optional_or("minimal", v.minimal);
  r.optional_or("include_source", v.include_source);
  r.optional("overrides", v.overrides);
}

void read_record(util::RecordReader& r, AuditFolderRequest& v) {
  r.required("target_dir", v.target_dir);
  r.optional("lang", v.lang);
  r.optional_or("write_report", v.write_report);
}

// The plan itself, custom_folders and items, is required; the summary and the instruction may be
// left out.
void read_record(util::RecordReader& r, ExportSemanticFoldersRequest& v) {
  r.required("case_id", v.case_id);
  r.required("target_dir", v.target_dir);
  r.required("custom_folders", v.custom_folders);
  r.required("items", v.items);
  r.optional_or("plan_summary", v.plan_summary);
  r.optional_or("instruction", v.instruction);
  r.optional_or("include_source", v.include_source);
}

void read_record(util::RecordReader& r, GenerateCaseGraphRequest& v) {
  r.required("case_id", v.case_id);
  r.optional("thinking", v.thinking);
  r.optional_or("force", v.force);
}

std::expected<util::Json, std::string> propose_case_filing(state::AppState& app, const ProposeFilingRequest& req) {
  // A proposal names no target folder, so there is nothing to refuse and no standard input to
  // prepare.
  EngineCall call{"filing-propose", {"--case-id", req.case_id}};
  add_scheme(call.args, req.profile, req.lang, req.side, req.minimal);
  return run_engine_json(app, call, kPropose);
}

std::expected<util::Json, std::string> export_case_folders(state::AppState& app, const ExportFoldersRequest& req) {
  if (auto refused = refused_target(app, req.target_dir, kExport)) return std::unexpected(*refused);
  EngineCall call{"filing-export", {"--case-id", req.case_id, "--target-dir", req.target_dir, "--config-stdin"}};
  add_scheme(call.args, req.profile, req.lang, req.side, req.minimal);
  // The flag is the inverse of the field: include_source is true by default and then adds nothing.
  if (!req.include_source) call.args.push_back("--md-only");
  // --config-stdin is passed on each export, so the engine needs a JSON value to read even without
  // overrides; {} stands for none.
  call.input = req.overrides.value_or(util::Json::object());
  return run_engine_json(app, call, kExport);
}

std::expected<util::Json, std::string> audit_case_folder(state::AppState& app, const AuditFolderRequest& req) {
  // The target rules guard writing, so they apply only when a report is requested. A plain audit
  // hands on the folder as given, even a relative or very broad one.
  if (req.write_report)
    if (auto refused = refused_target(app, req.target_dir, kAudit)) return std::unexpected(*refused);
  EngineCall call{"filing-audit", {"--target-dir", req.target_dir}};
  add_choice(call.args, "--lang", req.lang);
  if (req.write_report) call.args.push_back("--write-report");
  return run_engine_json(app, call, kAudit);
}

std::expected<util::Json, std::string> export_semantic_folders(state::AppState& app,
                                                               const ExportSemanticFoldersRequest& req) {
  if (auto refused = refused_target(app, req.target_dir, kSemantic)) return std::unexpected(*refused);
  // The plan is nested JSON and travels on standard input, while the case and the folder stay
  // arguments. include_source goes inside that object here, not as --md-only as in the standard
  // export.
  EngineCall call{"semantic-organize-export",
                  {"--case-id", req.case_id, "--target-dir", req.target_dir, "--config-stdin"},
                  util::Json{{"custom_folders", req.custom_folders},
                             {"items", req.items},
                             {"plan_summary", req.plan_summary},
                             {"instruction", req.instruction},
                             {"include_source", req.include_source}}};
  return run_engine_json(app, call, kSemantic);
}

std::expected<util::Json, std::string> generate_case_graph(state::AppState& app, const GenerateCaseGraphRequest& req) {
  // Done before any process starts; a failure here is returned in its own words, without one of
  // the graph's prefixes.
  auto model = case_model_block(app, req.case_id, req.thinking);
  if (!model) return std::unexpected(model.error());
  EngineCall call{"case-graph", {"--case-id", req.case_id, "--config-stdin"}, model->config};
  if (req.force) call.args.push_back("--force");
  return run_engine_json(app, call, kGraph);
}

}  // namespace sidecar
