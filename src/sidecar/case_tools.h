// Engine-backed tools of the case overview: the case profile, term
// correction across a case, the entity scope of documents (with the party
// refresh that follows it) and report export. Each runs one `core.cli`
// process through the one-shot call (sidecar/one_shot.h), waits for it
// without a time limit and answers the engine's value or one message.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "util/json.h"

namespace sidecar {

struct CorrectTermRequest {
  static constexpr bool kAllowArray = true;
  std::string case_id;
  std::string wrong_text;
  std::string correct_text;
};

struct ExportReportRequest {
  static constexpr bool kAllowArray = true;
  std::string case_id;
  std::string report;
  std::string format;
  std::string output_path;
};

struct ExportReportResult {
  std::string case_id;
  std::string report;
  std::string format;
  std::string output_path;
  std::uint64_t size_bytes = 0;
  std::uint64_t section_count = 0;
  std::uint64_t row_count = 0;
};

void read_record(util::RecordReader& r, CorrectTermRequest& v);
void read_record(util::RecordReader& r, ExportReportRequest& v);
void read_record(util::RecordReader& r, ExportReportResult& v);
util::OrderedJson to_json(const ExportReportResult& v);

// Brings the case's parties up to the current rules when they are behind
// (upgrade_case_parties_if_needed, failures ignored), then
// `case-profile --case-id ID` with PYTHONPATH = the data root. Failures:
// "读取案件档案要素失败: {system error}", the reduced engine error under the
// same prefix, "解析案件档案要素失败: {reason} ({stdout})".
std::expected<util::Json, std::string> get_case_profile(state::AppState& app, const std::string& case_id);

// `correct-term --case-id ID` with {wrong_text, correct_text} on standard
// input (no flag tells the engine so). Failures: "启动全局纠错失败: {}",
// "等待全局纠错失败: {}", "执行全局纠错失败: {whole trimmed error}",
// "解析全局纠错结果失败: {reason} ({stdout})".
std::expected<util::Json, std::string> correct_case_term(state::AppState& app, const CorrectTermRequest& req);

// Assures the schema, claims the case's party-refresh slot (a second try
// after waiting for a running refresh), stores the status
// (db::update_documents_entity_scope), then runs the rules-only party
// refresh and answers the count of rows written. The claim is released on
// every way out. Failures: the schema's or the store's message unchanged,
// "刷新案件涉案主体失败: {system error}" or its reduced engine error (the
// statuses stay stored).
std::expected<std::uint64_t, std::string> set_document_entity_scope(state::AppState& app, const std::string& case_id,
                                                                   const std::vector<std::string>& doc_ids,
                                                                   const std::string& status);

// `export --case-id --report --format --output`, the values as given.
// Failures: "启动导出脚本失败: {}", "导出失败: {whole trimmed error}",
// "解析导出结果失败: {reason} ({stdout})".
std::expected<ExportReportResult, std::string> export_case_report(state::AppState& app,
                                                                  const ExportReportRequest& req);

}  // namespace sidecar
