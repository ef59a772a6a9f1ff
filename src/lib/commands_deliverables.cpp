// Deliverable commands: the versioned records (quick), drafting, revision
// and lint through the engine, and the DOCX exports (asynchronous).
#include "db/deliverables.h"
#include "lib/commands.h"
#include "sidecar/deliverables.h"

namespace lib {

namespace {

// Gives the front end its access to deliverables, in two groups. Listing, saving and deleting go
// straight to the database and turn its records into JSON. Outline, draft, revision, lint and the
// exports go to the sidecar, and their results all pass through this function, which hands on an
// error text or copies the engine's JSON into an ordered value. In both groups a command reads all
// its arguments, checks them once and only then makes its single call.
Answer engine_answer(const sidecar::EngineAnswer& r) {
  if (!r) return std::unexpected(r.error());
  return util::OrderedJson(*r);
}

Answer list_deliverables(Call& c) {
  auto case_id = c.args.req<std::string>("caseId");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  auto r = db::list_deliverables(c.app.get_db_path(), case_id);
  if (!r) return std::unexpected(r.error());
  // A case with no records is not treated apart here; whatever list the database returns is
  // converted.
  return db::to_json(*r);
}

Answer save_deliverable(Call& c) {
  // The payload is parsed as a whole into its type, so a malformed one is refused by the check
  // below before the database path is even asked for.
  auto payload = c.args.req<db::SaveDeliverablePayload>("payload");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  auto r = db::save_deliverable(c.app.get_db_path(), payload);
  if (!r) return std::unexpected(r.error());
  return db::to_json(*r);
}

Answer delete_deliverable(Call& c) {
  auto id = c.args.req<std::string>("id");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  // The result is scoped to this if, because only its error matters; a successful delete has
  // nothing to send and answers JSON null.
  if (auto r = db::delete_deliverable(c.app.get_db_path(), id); !r) return std::unexpected(r.error());
  return util::OrderedJson(nullptr);
}

Answer generate_outline(Call& c) {
  auto case_id = c.args.req<std::string>("caseId");
  // Read without a type, unlike the other arguments: the value is passed to the engine as
  // received, so its content is not checked in this command.
  auto params = c.args.req_present("params");
  // Left out, this stays empty and is still passed on, which leaves the default to the engine
  // call.
  auto thinking = c.args.opt<std::string>("thinking");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  return engine_answer(sidecar::generate_deliverable_outline(c.app, case_id, params, thinking));
}

// Differs from the outline in needing a deliverableId as well, so the record must have an id
// before a draft can be asked for.
Answer generate_draft(Call& c) {
  auto case_id = c.args.req<std::string>("caseId");
  auto deliverable_id = c.args.req<std::string>("deliverableId");
  auto params = c.args.req_present("params");
  auto thinking = c.args.opt<std::string>("thinking");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  return engine_answer(sidecar::generate_deliverable_draft(c.app, case_id, deliverable_id, params, thinking));
}

// Takes a written instruction in place of params. The current text is not an argument, only the id
// of the deliverable.
Answer revise_draft(Call& c) {
  auto case_id = c.args.req<std::string>("caseId");
  auto deliverable_id = c.args.req<std::string>("deliverableId");
  auto instruction = c.args.req<std::string>("instruction");
  auto thinking = c.args.opt<std::string>("thinking");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  return engine_answer(sidecar::revise_deliverable_draft(c.app, case_id, deliverable_id, instruction, thinking));
}

// Works on the text sent with the call and takes no deliverable id, so content can be linted
// without naming a record.
Answer lint(Call& c) {
  auto case_id = c.args.req<std::string>("caseId");
  auto doc_kind = c.args.req<std::string>("docKind");
  auto content = c.args.req<std::string>("contentMarkdown");
  // Optional and kept as raw JSON: calls without table rows reach the engine with an empty
  // optional, not with an empty array.
  auto table_rows = c.args.opt<util::Json>("tableRows");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  return engine_answer(sidecar::lint_deliverable(c.app, case_id, doc_kind, content, table_rows));
}

// Exports by id alone, so the content has to come from the stored record; the output path is
// required.
Answer export_docx(Call& c) {
  auto deliverable_id = c.args.req<std::string>("deliverableId");
  auto output = c.args.req<std::string>("outputPath");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  return engine_answer(sidecar::export_deliverable_docx(c.app, deliverable_id, output));
}

// The counterpart for text that is sent along: title and Markdown come from the caller, no
// deliverable id is needed, and the output path may be left out.
Answer export_markdown_docx(Call& c) {
  auto case_id = c.args.req<std::string>("caseId");
  auto doc_kind = c.args.req<std::string>("docKind");
  auto title = c.args.req<std::string>("title");
  auto content = c.args.req<std::string>("contentMarkdown");
  auto output = c.args.opt<std::string>("outputPath");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  return engine_answer(sidecar::export_markdown_deliverable_docx(c.app, case_id, doc_kind, title, content, output));
}

}  // namespace

void register_deliverable_commands(CommandTable& t) {
  // The database commands are Quick and those that call the engine are Async; a new command should
  // be placed by the same rule.
  t["list_deliverables"] = {Shape::Quick, list_deliverables};
  t["save_deliverable"] = {Shape::Quick, save_deliverable};
  t["delete_deliverable"] = {Shape::Quick, delete_deliverable};
  t["generate_deliverable_outline"] = {Shape::Async, generate_outline};
  t["generate_deliverable_draft"] = {Shape::Async, generate_draft};
  t["revise_deliverable_draft"] = {Shape::Async, revise_draft};
  t["lint_deliverable"] = {Shape::Async, lint};
  t["export_deliverable_docx"] = {Shape::Async, export_docx};
  t["export_markdown_deliverable_docx"] = {Shape::Async, export_markdown_docx};
}

}  // namespace lib
