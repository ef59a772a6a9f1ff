/*
 * Builds the arguments and JSON input of each deliverable command and leaves the run itself to
 * run_deliverable_cli_json. Outline, draft and revision share one path, which resolves the case's
 * model first and stops there if that fails; lint and the two exports put their input together
 * directly. Only the Markdown export has something to undo: it may claim an output name before the
 * run and must give it back when the run fails.
 */
#include "sidecar/deliverables.h"

#include "db/export_dir.h"
#include "sidecar/engine.h"
#include "sidecar/model_payload.h"
#include "util/text.h"

namespace sidecar {

namespace {

// Shared by both exports, so a failure reads the same whether the document came from a stored
// deliverable or from Markdown text.
constexpr const char* kExportPrefix = "导出法院标准 Word 文档失败";

// Builds the payload first and starts the engine only when that worked. `case_id` serves the model
// lookup alone; callers must also put it into `args` for the engine to see it.
EngineAnswer run_model_operation(state::AppState& app, const std::string& subcommand,
                                 std::vector<std::string> args, const std::string& case_id, const util::Json& params,
                                 const std::optional<std::string>& thinking, const std::string& prefix) {
  auto payload = build_deliverable_llm_payload(app, case_id, params, thinking);
  // The payload already has the answer type, so its message goes back as it is, without `prefix`.
  if (!payload) return payload;
  return run_deliverable_cli_json(app, subcommand, args, *payload, prefix);
}

}  // namespace

EngineAnswer build_deliverable_llm_payload(state::AppState& app, const std::string& case_id,
                                           const util::Json& params, const std::optional<std::string>& thinking) {
  auto model = case_model_block(app, case_id, thinking);
  if (!model) return std::unexpected(model.error());
  // The model's config becomes the base object and is moved out, so `model->config` must not be
  // read after this line. The two assignments below add their keys, and would replace keys of the
  // same name.
  util::Json payload = std::move(model->config);
  payload["lawyer_profile"] = lawyer_profile_block(app);
  payload["params"] = params;
  return payload;
}

EngineAnswer generate_deliverable_outline(state::AppState& app, const std::string& case_id, const util::Json& params,
                                          const std::optional<std::string>& thinking) {
  return run_model_operation(app, "deliverable-outline", {"--case-id", case_id}, case_id, params, thinking,
                             "生成文书大纲失败");
}

EngineAnswer generate_deliverable_draft(state::AppState& app, const std::string& case_id,
                                        const std::string& deliverable_id, const util::Json& params,
                                        const std::optional<std::string>& thinking) {
  return run_model_operation(app, "deliverable-draft", {"--case-id", case_id, "--deliverable-id", deliverable_id},
                             case_id, params, thinking, "生成正式文书失败");
}

EngineAnswer revise_deliverable_draft(state::AppState& app, const std::string& case_id,
                                      const std::string& deliverable_id, const std::string& instruction,
                                      const std::optional<std::string>& thinking) {
  // The instruction takes the place of the caller's params: "shorten part 2" reaches the engine as
  // params {"instruction": "shorten part 2"}.
  return run_model_operation(app, "deliverable-revise", {"--case-id", case_id, "--deliverable-id", deliverable_id},
                             case_id, util::Json{{"instruction", instruction}}, thinking, "局部修订文书失败");
}

EngineAnswer lint_deliverable(state::AppState& app, const std::string& case_id, const std::string& doc_kind,
                              const std::string& content_markdown, const std::optional<util::Json>& table_rows) {
  // An absent table becomes JSON null instead of a missing key, so the engine gets the same three
  // keys on each call.
  util::Json payload{{"doc_kind", doc_kind},
                     {"content_markdown", content_markdown},
                     {"table_rows", table_rows.value_or(nullptr)}};
  return run_deliverable_cli_json(app, "deliverable-lint", {"--case-id", case_id}, payload, "格式规范体检失败");
}

EngineAnswer export_deliverable_docx(state::AppState& app, const std::string& deliverable_id,
                                     const std::string& output_path) {
  return run_deliverable_cli_json(app, "deliverable-export-docx",
                                  {"--deliverable-id", deliverable_id, "--output", output_path},
                                  util::Json{{"lawyer_profile", lawyer_profile_block(app)}}, kExportPrefix);
}

EngineAnswer export_markdown_deliverable_docx(state::AppState& app, const std::string& case_id,
                                              const std::string& doc_kind, const std::string& title,
                                              const std::string& content_markdown,
                                              const std::optional<std::string>& output_path) {
  // Stays empty when the caller names the path; the clean-up at the end depends on that.
  std::optional<db::ClaimedExportPath> claim;
  std::string output;
  // Trimming serves the test only. A path of three spaces counts as blank, while any other path is
  // passed on with its spaces kept.
  if (output_path && !util::trim(*output_path).empty()) {
    output = *output_path;
  } else {
    const auto folder = db::resolve_default_deliverable_export_dir(app.get_db_path(), app.vault_root, case_id);
    // The name is claimed before the engine runs so that it is already taken while the document is
    // being written.
    auto taken = db::claim_default_export_path(folder, db::deliverable_name_from_title(title));
    if (!taken) return std::unexpected(taken.error());
    claim = std::move(*taken);
    // The engine gets the path as UTF-8 text, while the claim keeps the path object that the
    // release needs.
    output = util::from_utf8_lossy(claim->path.string());
  }
  util::Json payload{{"doc_kind", doc_kind},
                     {"title", title},
                     {"content_markdown", content_markdown},
                     {"lawyer_profile", lawyer_profile_block(app)}};
  auto answer = run_deliverable_cli_json(app, "deliverable-export-markdown", {"--case-id", case_id, "--output", output},
                                         payload, kExportPrefix);
  // Gives back only a name claimed here; a path named by the caller is left alone. After a success
  // the claim is not released, since the name now belongs to the exported document.
  if (!answer && claim) db::release_export_claim(*claim);
  return answer;
}

}  // namespace sidecar
