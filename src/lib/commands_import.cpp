// Import commands: batch import jobs, the incremental folder scan and the
// ignore list of a case.
#include "db/ignored_files.h"
#include "db/vault.h"
#include "lib/commands.h"
#include "db/case_folders.h"
#include "sidecar/batch_start.h"
#include "sidecar/candidate_scan.h"
#include "sidecar/incremental_scan.h"
#include "util/text.h"

namespace lib {

namespace {

// Brings files into a case: it scans chosen paths or the case folder for candidates, starts and
// cancels import jobs, and keeps the list of ignored files. Scans return their findings in the
// answer, whereas a started import answers with what the spawn call returned. The three ignore
// commands first obtain a database path from assured_db, stop if that fails, and then share this
// function, so adding or removing an entry answers with a list of entries just as listing does.
Answer list_answer(const db::Result<std::vector<db::IgnoredFileEntry>>& r) {
  if (!r) return std::unexpected(r.error());
  return db::to_json(*r);
}

// Assures the schema and binds a project folder to a case without one
// (both outcomes ignored), then scans.
Answer scan_import_paths(state::AppState& app, std::vector<std::string> paths, const std::optional<std::string>& case_id) {
  const auto db_path = app.get_db_path();
  (void)db::ensure_schema(db_path, app.vault_root);
  // A blank id counts as no case for the binding: "  " trims to "" and nothing is bound. The scan
  // below still receives the id exactly as it was given.
  if (case_id && !util::trim(*case_id).empty())
    (void)db::auto_bind_case_source_dir_from_selection(db_path, app.vault_root, *case_id, paths);
  // Set up as an array from the start, so a scan that finds nothing answers with [] and not with
  // null.
  util::OrderedJson out = util::OrderedJson::array();
  // The paths are moved away here, so the binding above, which reads them, has to stay before this
  // loop.
  for (const auto& c : sidecar::scan_import_paths_for_case(std::move(paths), db_path, case_id, app))
    out.push_back(c.to_json());
  return out;
}

}  // namespace

void register_import_commands(CommandTable& t) {
  t["start_batch_import"] = {Shape::Async, [](Call& c) -> Answer {
                               auto req = c.args.req<sidecar::BatchImportRequest>("req");
                               if (!c.args.ok()) return std::unexpected(c.args.error());
                               // The handle is passed on as it is, not dereferenced as in the
                               // model download.
                               auto started = sidecar::spawn_batch_import(c.handle, c.app, req);
                               if (!started) return std::unexpected(started.error());
                               // A batch answers with a JSON record of what was started, while the
                               // single PDF import below returns the spawn call's value directly.
                               return started->to_json();
                             }};
  t["start_import_pdf"] = {Shape::Async, [](Call& c) -> Answer {
                             auto req = c.args.req<sidecar::ImportPdfRequest>("req");
                             // The request is checked before anything is spawned, so a malformed
                             // one leaves no job behind.
                             if (!c.args.ok()) return std::unexpected(c.args.error());
                             auto job = sidecar::spawn_import_pdf(c.handle, c.app, req);
                             if (!job) return std::unexpected(job.error());
                             return *job;
                           }};
  t["scan_import_paths"] = {Shape::Async, [](Call& c) -> Answer {
                              // Taken by value and moved on, as the scan consumes its list; the
                              // case id is optional because files may be scanned before a case is
                              // chosen.
                              auto paths = c.args.req<std::vector<std::string>>("paths");
                              auto case_id = c.args.opt<std::string>("caseId");
                              if (!c.args.ok()) return std::unexpected(c.args.error());
                              return scan_import_paths(c.app, std::move(paths), case_id);
                            }};
  t["scan_incremental_case_folder"] = {Shape::Async, [](Call& c) -> Answer {
                                         auto case_id = c.args.req<std::string>("caseId");
                                         // When left out, the scan gets an empty optional, the
                                         // same call that staging makes after copying dropped
                                         // files.
                                         auto target = c.args.opt<std::string>("targetDir");
                                         if (!c.args.ok()) return std::unexpected(c.args.error());
                                         // Unlike scan_import_paths, this goes straight to the
                                         // scan: no schema call and no binding of a folder happen
                                         // here first.
                                         auto r = sidecar::scan_incremental_case_folder(c.app, case_id, target);
                                         if (!r) return std::unexpected(r.error());
                                         return util::OrderedJson(*r);
                                       }};
  // Takes the same case and target folder as the incremental scan. Nothing from that scan is kept
  // in this code, so the caller has to send both again.
  t["finalize_incremental_sync"] = {Shape::Async, [](Call& c) -> Answer {
                                      auto case_id = c.args.req<std::string>("caseId");
                                      auto target = c.args.opt<std::string>("targetDir");
                                      if (!c.args.ok()) return std::unexpected(c.args.error());
                                      auto r = sidecar::finalize_incremental_sync(c.app, case_id, target);
                                      if (!r) return std::unexpected(r.error());
                                      return util::OrderedJson(*r);
                                    }};
  t["cancel_import_job"] = {Shape::Quick, [](Call& c) -> Answer {
                              auto job_id = c.args.req<std::string>("jobId");
                              if (!c.args.ok()) return std::unexpected(c.args.error());
                              // The result of cancel_job is the answer, so an unknown job id is
                              // not turned into an error here.
                              return c.app.cancel_job(job_id);
                            }};
  t["list_case_ignored_files"] = {Shape::Quick, [](Call& c) -> Answer {
                                    auto case_id = c.args.req<std::string>("caseId");
                                    if (!c.args.ok()) return std::unexpected(c.args.error());
                                    // The path comes from assured_db and not from get_db_path,
                                    // because that call can fail; its error is returned before the
                                    // list is read.
                                    auto db_path = assured_db(c.app);
                                    if (!db_path) return std::unexpected(db_path.error());
                                    return list_answer(db::list_case_ignored_files(*db_path, case_id));
                                  }};
  t["ignore_case_files"] = {Shape::Quick, [](Call& c) -> Answer {
                              auto case_id = c.args.req<std::string>("caseId");
                              // Several files can be ignored in one call; an empty list is not
                              // refused here and goes on to the database.
                              auto items = c.args.req<std::vector<db::IgnoreFileInput>>("items");
                              if (!c.args.ok()) return std::unexpected(c.args.error());
                              auto db_path = assured_db(c.app);
                              if (!db_path) return std::unexpected(db_path.error());
                              return list_answer(db::ignore_case_files(*db_path, case_id, items));
                            }};
  t["unignore_case_file"] = {Shape::Quick, [](Call& c) -> Answer {
                               auto case_id = c.args.req<std::string>("caseId");
                               // One entry is removed by the file's hash, not by its path or name,
                               // so the caller must keep the hash from the list.
                               auto hash = c.args.req<std::string>("fileHash");
                               if (!c.args.ok()) return std::unexpected(c.args.error());
                               auto db_path = assured_db(c.app);
                               if (!db_path) return std::unexpected(db_path.error());
                               return list_answer(db::unignore_case_file(*db_path, case_id, hash));
                             }};
}

}  // namespace lib
