// Case folder commands: the offline mirror, relocation of the project
// folder, staging of dropped files and the raw-file path resolver.
#include "db/mirror_release.h"
#include "db/mirror_sync.h"
#include "db/relocation.h"
#include "db/staging.h"
#include "lib/commands.h"
#include "sidecar/incremental_scan.h"

namespace lib {

namespace {

// Handles a case's folders on disk: staging dropped files, resolving stored paths, keeping an
// offline mirror and moving the source folder. The mirror and relocation commands are thin: they
// check their arguments, call the database layer and let this template turn the result into an
// answer. Staging is the one command with several steps, since it copies first and then scans the
// case folder so the copies are found. Each step's error ends the command with that step's text.
template <class T>
Answer json_answer(const db::Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  // Chosen at compile time: a result that is already ordered JSON is returned as it is, and the
  // other branch is then not instantiated, so that type needs no db::to_json. Other types must
  // have one.
  if constexpr (std::is_same_v<T, util::OrderedJson>) return *r;
  else return db::to_json(*r);
}

// The incremental folder scan that staging runs once its copies are made,
// so that the new files become import candidates; its message ends the
// staging command (the copies stay).
std::expected<util::Json, std::string> scan_after_staging(state::AppState& app, const std::string& case_id) {
  // No target folder is named, unlike in the scan command of the front end, which may pass one.
  return sidecar::scan_incremental_case_folder(app, case_id, std::nullopt);
}

Answer stage_dropped_files(state::AppState& app, const std::string& case_id, const std::vector<std::string>& paths,
                           const std::optional<std::string>& fallback) {
  // The fallback folder is handed over even when empty; whether it is needed is decided in the
  // copy step and reported through needs_source_dir.
  auto copy = db::stage_dropped_files(app.get_db_path(), app.vault_root, case_id, paths, fallback);
  if (!copy) return std::unexpected(copy.error());
  // This is a normal answer, not an error: it tells the caller that a source folder is still
  // needed. The scan is skipped and its place in the answer is null.
  if (copy->needs_source_dir) return db::staging_answer(*copy, nullptr);
  auto scan = scan_after_staging(app, case_id);
  // The scan's error takes the place of the whole answer, so the caller does not learn from it
  // what was copied.
  if (!scan) return std::unexpected(scan.error());
  // Reached only when both steps succeeded; the answer joins the copy's outcome with the scan's.
  return db::staging_answer(*copy, *scan);
}

}  // namespace

void register_folder_commands(CommandTable& t) {
  t["stage_dropped_files_to_case"] = {Shape::Async, [](Call& c) -> Answer {
                                        auto case_id = c.args.req<std::string>("caseId");
                                        // An empty list still counts as given, so it passes the
                                        // check and reaches the copy step.
                                        auto paths = c.args.req<std::vector<std::string>>("paths");
                                        auto fallback = c.args.opt<std::string>("fallbackSourceDir");
                                        if (!c.args.ok()) return std::unexpected(c.args.error());
                                        return stage_dropped_files(c.app, case_id, paths, fallback);
                                      }};
  t["resolve_source_file_path"] = {Shape::Quick, [](Call& c) -> Answer {
                                     auto rel = c.args.req<std::string>("fileRelPath");
                                     if (!c.args.ok()) return std::unexpected(c.args.error());
                                     // Resolved from the vault root and the relative path alone,
                                     // without database or case, which is why this one is Quick
                                     // while the other folder commands are Async.
                                     auto path = db::resolve_source_file_path(c.app.vault_root, rel);
                                     if (!path) return std::unexpected(path.error());
                                     return *path;
                                   }};
  // Takes only the database path and the case; the vault root, which the other mirror commands
  // hand over, is not needed for the status.
  t["get_case_mirror_status"] = {Shape::Async, [](Call& c) -> Answer {
                                   auto case_id = c.args.req<std::string>("caseId");
                                   if (!c.args.ok()) return std::unexpected(c.args.error());
                                   return json_answer(db::get_case_mirror_status(c.app.get_db_path(), case_id));
                                 }};
  t["sync_case_offline_mirror"] = {Shape::Async, [](Call& c) -> Answer {
                                     auto case_id = c.args.req<std::string>("caseId");
                                     // Without a custom folder an empty optional goes on, and the
                                     // choice of the mirror's place is left to the sync.
                                     auto custom = c.args.opt<std::string>("customMirrorDir");
                                     if (!c.args.ok()) return std::unexpected(c.args.error());
                                     return json_answer(db::sync_case_offline_mirror(
                                         c.app.get_db_path(), c.app.vault_root, case_id, custom));
                                   }};
  // The opposite direction of the sync above. It accepts no folder, so the mirror has to be found
  // from the case itself.
  t["sync_mirror_back_to_source"] = {Shape::Async, [](Call& c) -> Answer {
                                       auto case_id = c.args.req<std::string>("caseId");
                                       if (!c.args.ok()) return std::unexpected(c.args.error());
                                       return json_answer(
                                           db::sync_mirror_back_to_source(c.app.get_db_path(), c.app.vault_root, case_id));
                                     }};
  // Takes just the case id; no confirmation or force flag is read here, so a caller that wants to
  // ask the user must do so first.
  t["release_case_offline_mirror"] = {Shape::Async, [](Call& c) -> Answer {
                                        auto case_id = c.args.req<std::string>("caseId");
                                        if (!c.args.ok()) return std::unexpected(c.args.error());
                                        return json_answer(db::release_case_offline_mirror(c.app.get_db_path(),
                                                                                           c.app.vault_root, case_id));
                                      }};
  t["relocate_case_source_dir"] = {Shape::Async, [](Call& c) -> Answer {
                                     auto case_id = c.args.req<std::string>("caseId");
                                     // The new folder is required, and its text is passed on
                                     // untested; a refusal of it comes back as the error of the
                                     // relocation.
                                     auto dir = c.args.req<std::string>("newSourceDir");
                                     if (!c.args.ok()) return std::unexpected(c.args.error());
                                     return json_answer(db::relocate_case_source_dir(c.app.get_db_path(),
                                                                                     c.app.vault_root, case_id, dir));
                                   }};
}

}  // namespace lib
