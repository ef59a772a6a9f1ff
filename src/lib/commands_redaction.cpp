// Redaction commands: the dictionary (quick) and the engine's scan, export,
// backup and restore (asynchronous, on the blocking pool).
#include <type_traits>

#include "db/redaction.h"
#include "lib/commands.h"
#include "sidecar/redaction.h"

namespace lib {

namespace {

// The JSON form of a result: null, a number or boolean, or the record's own
// form (found next to its type).
template <class T>
Answer answer(const std::expected<T, std::string>& r) {
  // The error must be handled first: a failed result has no value, and reading it in the branches
  // below would be undefined.
  if (!r) return std::unexpected(r.error());
  // The branch is chosen at compile time and the others are dropped for that type, so to_json need
  // not exist for void or numbers. For example, a void result gives null, a bool gives true or
  // false, and a record goes to its to_json.
  if constexpr (std::is_void_v<T>) return util::OrderedJson(nullptr);
  else if constexpr (std::is_arithmetic_v<T>) return util::OrderedJson(*r);
  else return to_json(*r);
}

// The path comes from assured_db, which can fail; its error ends the command before anything is
// listed.
Answer list_entries(Call& c) {
  auto case_id = c.args.req<std::string>("caseId");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  auto db_path = assured_db(c.app);
  if (!db_path) return std::unexpected(db_path.error());
  return answer(db::list_redaction_entries(*db_path, case_id));
}

Answer upsert_entry(Call& c) {
  auto case_id = c.args.req<std::string>("caseId");
  // Only the id may be left out. The aliases and the enabled flag must be sent each time, so a
  // caller cannot send just the field that changed.
  auto id = c.args.opt<std::string>("id");
  auto category = c.args.req<std::string>("category");
  auto original = c.args.req<std::string>("originalText");
  auto aliases = c.args.req<std::vector<std::string>>("aliases");
  auto enabled = c.args.req<bool>("enabled");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  auto db_path = assured_db(c.app);
  if (!db_path) return std::unexpected(db_path.error());
  return answer(db::upsert_redaction_entry(*db_path, case_id, id, category, original, aliases, enabled));
}

// The entry is found by its own id alone, without a case id. The path is taken directly, without
// the assured_db step that listing and upserting use.
Answer toggle_entry(Call& c) {
  auto id = c.args.req<std::string>("id");
  auto enabled = c.args.req<bool>("enabled");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  return answer(db::toggle_redaction_entry(c.app.get_db_path(), id, enabled));
}

Answer toggle_all_entries(Call& c) {
  auto case_id = c.args.req<std::string>("caseId");
  auto enabled = c.args.req<bool>("enabled");
  // An absent category is passed on as absent, and no default is put in here. The case id is
  // required, so the call is always given one case.
  auto category = c.args.opt<std::string>("category");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  return answer(db::toggle_all_redaction_entries(c.app.get_db_path(), case_id, enabled, category));
}

Answer delete_entry(Call& c) {
  auto id = c.args.req<std::string>("id");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  return answer(db::delete_redaction_entry(c.app.get_db_path(), id));
}

Answer scan_case(Call& c) {
  auto case_id = c.args.req<std::string>("caseId");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  // The path itself is not used afterwards, since the scan takes the application state. The call
  // is made for its check: if it fails, the scan does not start.
  auto db_path = assured_db(c.app);
  if (!db_path) return std::unexpected(db_path.error());
  return answer(sidecar::scan_case_redaction(c.app, case_id));
}

Answer export_bundle(Call& c) {
  auto req = c.args.req<sidecar::RedactExportRequest>("req");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  // The request travels as one record, so a new export option belongs in that type and needs no
  // change here.
  return answer(sidecar::export_redacted_bundle(c.app, req));
}

Answer export_backup(Call& c) {
  auto case_id = c.args.req<std::string>("caseId");
  auto output = c.args.req<std::string>("outputPath");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  // The output path is handed on as received; this handler neither checks nor creates it.
  return answer(sidecar::export_redaction_map_backup(c.app, case_id, output));
}

// The text comes in as an argument and the result goes back in the answer, while the file variant
// below works between two paths.
Answer restore_text(Call& c) {
  auto case_id = c.args.req<std::string>("caseId");
  auto text = c.args.req<std::string>("text");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  return answer(sidecar::restore_redacted_text(c.app, case_id, text));
}

Answer restore_file(Call& c) {
  auto case_id = c.args.req<std::string>("caseId");
  auto input = c.args.req<std::string>("inputPath");
  auto output = c.args.req<std::string>("outputPath");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  return answer(sidecar::restore_redacted_file(c.app, case_id, input, output));
}

}  // namespace

// The handlers all have the same signature, so they are stored directly. The Quick ones call only
// the database layer and the Async ones call the sidecar; a handler that starts calling the
// sidecar should change its shape too.
void register_redaction_commands(CommandTable& t) {
  t["list_redaction_entries"] = {Shape::Quick, list_entries};
  t["upsert_redaction_entry"] = {Shape::Quick, upsert_entry};
  t["toggle_redaction_entry"] = {Shape::Quick, toggle_entry};
  t["toggle_all_redaction_entries"] = {Shape::Quick, toggle_all_entries};
  t["delete_redaction_entry"] = {Shape::Quick, delete_entry};
  t["scan_case_redaction"] = {Shape::Async, scan_case};
  t["export_redacted_bundle"] = {Shape::Async, export_bundle};
  t["export_redaction_map_backup"] = {Shape::Async, export_backup};
  t["restore_redacted_text"] = {Shape::Async, restore_text};
  t["restore_redacted_file"] = {Shape::Async, restore_file};
}

}  // namespace lib
