// Deliverable work done by the document engine: outline, draft, revision
// and lint (one-shot `core.cli deliverable-*` calls whose JSON answer is
// passed back unchanged) and the DOCX exports. Each call runs one engine
// process through run_deliverable_cli_json, waits for it without a time-out
// and answers the engine's JSON value or one message.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "state/app_state.h"
#include "util/json.h"

namespace sidecar {

using EngineAnswer = std::expected<util::Json, std::string>;

// The drafting payload {vlm, options, lawyer_profile, params} for a case:
// the endpoint resolved for the case's security level and purpose "llm".
// Failure: the case list's message, "案件不存在: {case_id}" or the endpoint
// resolution's message, all before any process starts.
EngineAnswer build_deliverable_llm_payload(state::AppState& app, const std::string& case_id,
                                           const util::Json& params, const std::optional<std::string>& thinking);

// "deliverable-outline --case-id C"; prefix "生成文书大纲失败".
EngineAnswer generate_deliverable_outline(state::AppState& app, const std::string& case_id, const util::Json& params,
                                          const std::optional<std::string>& thinking);
// "deliverable-draft --case-id C --deliverable-id D"; prefix "生成正式文书失败".
EngineAnswer generate_deliverable_draft(state::AppState& app, const std::string& case_id,
                                        const std::string& deliverable_id, const util::Json& params,
                                        const std::optional<std::string>& thinking);
// "deliverable-revise ..." with params {instruction}; prefix "局部修订文书失败".
EngineAnswer revise_deliverable_draft(state::AppState& app, const std::string& case_id,
                                      const std::string& deliverable_id, const std::string& instruction,
                                      const std::optional<std::string>& thinking);
// "deliverable-lint --case-id C" with {doc_kind, content_markdown,
// table_rows}; no case lookup, no endpoint; prefix "格式规范体检失败".
EngineAnswer lint_deliverable(state::AppState& app, const std::string& case_id, const std::string& doc_kind,
                              const std::string& content_markdown, const std::optional<util::Json>& table_rows);

// "deliverable-export-docx --deliverable-id D --output P" with
// {lawyer_profile}; the path as given, no folder created.
EngineAnswer export_deliverable_docx(state::AppState& app, const std::string& deliverable_id,
                                     const std::string& output_path);

// "deliverable-export-markdown --case-id C --output P" with {doc_kind,
// title, content_markdown, lawyer_profile}. An output path that is absent or
// blank is replaced by the default path (db/export_dir.h), claimed before
// the engine starts and released again when the export fails; with every
// numbered name taken the export is refused and no engine runs.
EngineAnswer export_markdown_deliverable_docx(state::AppState& app, const std::string& case_id,
                                              const std::string& doc_kind, const std::string& title,
                                              const std::string& content_markdown,
                                              const std::optional<std::string>& output_path);

}  // namespace sidecar
