// Case analysis commands: the case profile, term correction, the entity
// scope of documents and report export (asynchronous, one engine run each),
// and the case analysis and case chat jobs (quick: they answer a job id).
#include "chat/chat_job.h"
#include "lib/commands.h"
#include "sidecar/analysis_job.h"
#include "sidecar/case_tools.h"

namespace lib {

namespace {

// Passes a failure's message through unchanged and rebuilds a value as ordered JSON, the form the
// answers here are made of.
Answer value_answer(const std::expected<util::Json, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return util::OrderedJson(*r);
}

Answer get_case_profile(Call& c) {
  // Reading an argument does not stop the handler when it is missing or malformed; the failure
  // shows in ok(). So the check has to stand between the last read and the first use, here and in
  // the handlers below.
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
  // One check covers the three reads above; nothing is changed when one of them failed.
  if (!c.args.ok()) return std::unexpected(c.args.error());
  auto r = sidecar::set_document_entity_scope(c.app, case_id, doc_ids, status);
  if (!r) return std::unexpected(r.error());
  // The inner braces are one key and its value, so the answer is an object with the single key
  // "updated" and not a bare value.
  return util::OrderedJson{{"updated", *r}};
}

Answer export_case_report(Call& c) {
  auto req = c.args.req<sidecar::ExportReportRequest>("req");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  auto r = sidecar::export_case_report(c.app, req);
  if (!r) return std::unexpected(r.error());
  return to_json(*r);
}

// Covers the start alone: the answer is the id of the started job, or the reason why none was
// started.
Answer job_answer(std::expected<std::string, std::string> started) {
  if (!started) return std::unexpected(started.error());
  return *started;
}

Answer start_case_analysis(Call& c) {
  auto req = c.args.req<sidecar::AnalysisRequest>("req");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  return job_answer(sidecar::spawn_case_analysis(c.handle, c.app, req));
}

Answer start_case_chat(Call& c) {
  auto req = c.args.req<chat::StartChatRequest>("req");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  return job_answer(chat::spawn_case_chat(c.handle, c.app, req));
}

// The job id is all that picks the job, so one handler can serve both analysis and chat.
Answer cancel_job(Call& c) {
  auto job_id = c.args.req<std::string>("jobId");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  return c.app.cancel_job(job_id);
}

}  // namespace

// "cancel_analysis" and "cancel_chat" are two names for the same handler; a change made for one of
// them affects the other.
void register_analysis_commands(CommandTable& t) {
  t["get_case_profile"] = {Shape::Async, get_case_profile};
  t["correct_case_term"] = {Shape::Async, correct_case_term};
  t["set_document_entity_scope"] = {Shape::Async, set_document_entity_scope};
  t["export_case_report"] = {Shape::Async, export_case_report};
  t["start_case_analysis"] = {Shape::Quick, start_case_analysis};
  t["cancel_analysis"] = {Shape::Quick, cancel_job};
  t["start_case_chat"] = {Shape::Quick, start_case_chat};
  t["cancel_chat"] = {Shape::Quick, cancel_job};
}

}  // namespace lib
