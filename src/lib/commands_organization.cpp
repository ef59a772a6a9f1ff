// Organization commands: filing proposal, folder exports, folder audit and
// the case relationship graph (asynchronous, one engine run each).
#include "lib/commands.h"
#include "sidecar/filing.h"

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

}  // namespace

void register_organization_commands(CommandTable& t) {
  using namespace sidecar;
  t["export_semantic_folders"] = {
      Shape::Async, with_request<ExportSemanticFoldersRequest, sidecar::export_semantic_folders>};
  t["propose_case_filing"] = {Shape::Async, with_request<ProposeFilingRequest, sidecar::propose_case_filing>};
  t["export_case_folders"] = {Shape::Async, with_request<ExportFoldersRequest, sidecar::export_case_folders>};
  t["audit_case_folder"] = {Shape::Async, with_request<AuditFolderRequest, sidecar::audit_case_folder>};
  t["generate_case_graph"] = {Shape::Async, with_request<GenerateCaseGraphRequest, sidecar::generate_case_graph>};
}

}  // namespace lib
