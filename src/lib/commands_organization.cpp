// Organization commands: dossier catalogs, proposals and their application,
// semantic plans and their application, filing proposal, folder exports,
// folder audit and the case relationship graph (asynchronous, one engine
// run each).
#include "lib/commands.h"
#include "sidecar/dossier_organize.h"
#include "sidecar/filing.h"
#include "sidecar/semantic_plan.h"

namespace lib {

namespace {

Answer value_answer(const std::expected<util::Json, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return util::OrderedJson(*r);
}

// A command whose body takes one request record under `req`.
template <class Request, auto Body>
Answer with_request(Call& c) {
  auto req = c.args.req<Request>("req");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  return value_answer(Body(c.app, req));
}

Answer saved_semantic_plan(Call& c) {
  auto case_id = c.args.req<std::string>("caseId");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  return value_answer(sidecar::get_saved_semantic_plan(c.app, case_id));
}

}  // namespace

void register_organization_commands(CommandTable& t) {
  using namespace sidecar;
  t["detect_dossier_catalogs"] = {Shape::Async, with_request<DetectCatalogsRequest, detect_dossier_catalogs>};
  t["propose_dossier_organization"] = {Shape::Async,
                                       with_request<ProposeOrganizeRequest, propose_dossier_organization>};
  t["apply_dossier_organization"] = {Shape::Async, with_request<ApplyOrganizeRequest, apply_dossier_organization>};
  t["propose_semantic_organization"] = {
      Shape::Async, with_request<ProposeSemanticOrganizeRequest, propose_semantic_organization>};
  t["get_saved_semantic_plan"] = {Shape::Async, saved_semantic_plan};
  t["apply_semantic_organization"] = {Shape::Async,
                                      with_request<ApplySemanticOrganizeRequest, apply_semantic_organization>};
  t["export_semantic_folders"] = {Shape::Async,
                                  with_request<ExportSemanticFoldersRequest, sidecar::export_semantic_folders>};
  t["propose_case_filing"] = {Shape::Async, with_request<ProposeFilingRequest, sidecar::propose_case_filing>};
  t["export_case_folders"] = {Shape::Async, with_request<ExportFoldersRequest, sidecar::export_case_folders>};
  t["audit_case_folder"] = {Shape::Async, with_request<AuditFolderRequest, sidecar::audit_case_folder>};
  t["generate_case_graph"] = {Shape::Async, with_request<GenerateCaseGraphRequest, sidecar::generate_case_graph>};
}

}  // namespace lib
