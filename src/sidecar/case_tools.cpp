/*
 * Turns each request into engine arguments plus, for the correction, a JSON input, and hands them
 * with a set of failure texts to the one-shot runner. The readers and the writer fix the key names
 * that the records use. Two calls also touch the case's parties: the profile has them upgraded
 * first, and the scope change holds the party slot while it writes the database and runs the
 * refresh, so those steps have to stay in order.
 */
#include "sidecar/case_tools.h"

#include "db/documents.h"
#include "db/vault.h"
#include "sidecar/one_shot.h"
#include "sidecar/party_refresh.h"

namespace sidecar {

namespace {

// These values are positional and must follow the field order of EngineTexts. The first flag is
// true for the two calls that report the reduced engine error, and false for the two that report
// it whole.
const EngineTexts kProfile{"读取案件档案要素失败", "", "读取案件档案要素失败", true, "解析案件档案要素失败", true};
const EngineTexts kCorrect{"启动全局纠错失败", "等待全局纠错失败", "执行全局纠错失败", false, "解析全局纠错结果失败",
                           true};
// The parse text is empty because this call goes through run_engine_text and its output is not
// read as JSON.
const EngineTexts kRefresh{"刷新案件涉案主体失败", "", "刷新案件涉案主体失败", true, "", false};
const EngineTexts kExport{"启动导出脚本失败", "", "导出失败", false, "解析导出结果失败", true};

}  // namespace

void read_record(util::RecordReader& r, CorrectTermRequest& v) {
  r.required("case_id", v.case_id);
  r.required("wrong_text", v.wrong_text);
  r.required("correct_text", v.correct_text);
}

void read_record(util::RecordReader& r, ExportReportRequest& v) {
  r.required("case_id", v.case_id);
  r.required("report", v.report);
  r.required("format", v.format);
  r.required("output_path", v.output_path);
}

void read_record(util::RecordReader& r, ExportReportResult& v) {
  r.required("case_id", v.case_id);
  r.required("report", v.report);
  r.required("format", v.format);
  r.required("output_path", v.output_path);
  r.required("size_bytes", v.size_bytes);
  r.required("section_count", v.section_count);
  r.required("row_count", v.row_count);
}

util::OrderedJson to_json(const ExportReportResult& v) {
  return {{"case_id", v.case_id},       {"report", v.report},
          {"format", v.format},         {"output_path", v.output_path},
          {"size_bytes", v.size_bytes}, {"section_count", v.section_count},
          {"row_count", v.row_count}};
}

std::expected<util::Json, std::string> get_case_profile(state::AppState& app, const std::string& case_id) {
  // Comes before the engine call so that the profile is drawn after any upgrade. No result is
  // looked at, so the profile is asked for either way.
  upgrade_case_parties_if_needed(app, case_id);
  EngineCall call{"case-profile", {"--case-id", case_id}};
  call.pythonpath = true;
  return run_engine_json(app, call, kProfile);
}

std::expected<util::Json, std::string> correct_case_term(state::AppState& app, const CorrectTermRequest& req) {
  // Both texts travel in the JSON input rather than in the arguments, so a text that begins with
  // "--" cannot be taken for an option.
  EngineCall call{"correct-term", {"--case-id", req.case_id},
                  util::Json{{"wrong_text", req.wrong_text}, {"correct_text", req.correct_text}}};
  return run_engine_json(app, call, kCorrect);
}

std::expected<std::uint64_t, std::string> set_document_entity_scope(state::AppState& app, const std::string& case_id,
                                                                   const std::vector<std::string>& doc_ids,
                                                                   const std::string& status) {
  const auto db_path = app.get_db_path();
  if (auto ok = db::ensure_schema(db_path, app.vault_root); !ok) return std::unexpected(ok.error());
  // Without a claim the first call waited for a running refresh; try once more.
  auto slot = acquire_party_upgrade_slot(app, case_id);
  // The second claim is moved into the outer `slot`; left in `again` it would end with this
  // statement, before the write and the refresh. If the second try is empty too, `slot` stays
  // empty and the work goes on.
  if (!slot)
    if (auto again = acquire_party_upgrade_slot(app, case_id)) slot.emplace(std::move(*again));
  // Has to precede the refresh, which is meant to work from the new statuses.
  auto written = db::update_documents_entity_scope(db_path, case_id, doc_ids, status);
  if (!written) return std::unexpected(written.error());
  EngineCall refresh{"extract", {"--case-id", case_id, "--mode", "rules", "--parties-only", "--reconcile"}};
  refresh.pythonpath = true;
  refresh.vault_root = false;
  auto ran = run_engine_text(app, refresh, kRefresh);
  if (!ran) return std::unexpected(ran.error());
  // The count is answered only once the refresh has succeeded: with 3 rows written and a failed
  // refresh, the caller gets the message and not 3.
  return *written;
}

std::expected<ExportReportResult, std::string> export_case_report(state::AppState& app,
                                                                  const ExportReportRequest& req) {
  EngineCall call{"export",
                  {"--case-id", req.case_id, "--report", req.report, "--format", req.format, "--output",
                   req.output_path}};
  // The answer is read through the ExportReportResult reader above, which requires all seven keys.
  return run_engine_record<ExportReportResult>(app, call, kExport);
}

}  // namespace sidecar
