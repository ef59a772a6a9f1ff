// Case analysis commands: the case profile, term correction, the entity
// scope of documents and report export (asynchronous, one engine run each).
#include "lib/commands.h"
#include "sidecar/case_tools.h"

namespace lib {

namespace {

Answer value_answer(const std::expected<util::Json, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return util::OrderedJson(*r);
}

Answer get_case_profile(Call& c) {
  auto case_id = c.args.req<std::string>("caseId");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  return value_answer(sidecar::get_case_profile(c.app, case_id));
}

Answer correct_case_term(Call& c) {
  auto req = c.args.req<sidecar::CorrectTermRequest>("req");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  return value_answer(sidecar::correct_case_term(c.app, req));
}

Answer set_document_entity_scope(Call& c) {
  auto case_id = c.args.req<std::string>("caseId");
  auto doc_ids = c.args.req<std::vector<std::string>>("docIds");
  auto status = c.args.req<std::string>("status");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  auto r = sidecar::set_document_entity_scope(c.app, case_id, doc_ids, status);
  if (!r) return std::unexpected(r.error());
  return util::OrderedJson{{"updated", *r}};
}

Answer export_case_report(Call& c) {
  auto req = c.args.req<sidecar::ExportReportRequest>("req");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  auto r = sidecar::export_case_report(c.app, req);
  if (!r) return std::unexpected(r.error());
  return to_json(*r);
}

}  // namespace

void register_analysis_commands(CommandTable& t) {
  t["get_case_profile"] = {Shape::Async, get_case_profile};
  t["correct_case_term"] = {Shape::Async, correct_case_term};
  t["set_document_entity_scope"] = {Shape::Async, set_document_entity_scope};
  t["export_case_report"] = {Shape::Async, export_case_report};
}

}  // namespace lib
