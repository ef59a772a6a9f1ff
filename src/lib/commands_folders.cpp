// Case folder commands: the offline mirror, relocation of the project
// folder, staging of dropped files and the raw-file path resolver.
#include "db/mirror_release.h"
#include "db/mirror_sync.h"
#include "db/relocation.h"
#include "lib/commands.h"

namespace lib {

namespace {

template <class T>
Answer json_answer(const db::Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  if constexpr (std::is_same_v<T, util::OrderedJson>) return *r;
  else return db::to_json(*r);
}

}  // namespace

void register_folder_commands(CommandTable& t) {
  t["get_case_mirror_status"] = {Shape::Async, [](Call& c) -> Answer {
                                   auto case_id = c.args.req<std::string>("caseId");
                                   if (!c.args.ok()) return std::unexpected(c.args.error());
                                   return json_answer(db::get_case_mirror_status(c.app.get_db_path(), case_id));
                                 }};
  t["sync_case_offline_mirror"] = {Shape::Async, [](Call& c) -> Answer {
                                     auto case_id = c.args.req<std::string>("caseId");
                                     auto custom = c.args.opt<std::string>("customMirrorDir");
                                     if (!c.args.ok()) return std::unexpected(c.args.error());
                                     return json_answer(db::sync_case_offline_mirror(
                                         c.app.get_db_path(), c.app.vault_root, case_id, custom));
                                   }};
  t["sync_mirror_back_to_source"] = {Shape::Async, [](Call& c) -> Answer {
                                       auto case_id = c.args.req<std::string>("caseId");
                                       if (!c.args.ok()) return std::unexpected(c.args.error());
                                       return json_answer(
                                           db::sync_mirror_back_to_source(c.app.get_db_path(), c.app.vault_root, case_id));
                                     }};
  t["release_case_offline_mirror"] = {Shape::Async, [](Call& c) -> Answer {
                                        auto case_id = c.args.req<std::string>("caseId");
                                        if (!c.args.ok()) return std::unexpected(c.args.error());
                                        return json_answer(db::release_case_offline_mirror(c.app.get_db_path(),
                                                                                           c.app.vault_root, case_id));
                                      }};
  t["relocate_case_source_dir"] = {Shape::Async, [](Call& c) -> Answer {
                                     auto case_id = c.args.req<std::string>("caseId");
                                     auto dir = c.args.req<std::string>("newSourceDir");
                                     if (!c.args.ok()) return std::unexpected(c.args.error());
                                     return json_answer(db::relocate_case_source_dir(c.app.get_db_path(),
                                                                                     c.app.vault_root, case_id, dir));
                                   }};
}

}  // namespace lib
