// Import commands: the ignore list of a case.
#include "db/ignored_files.h"
#include "db/vault.h"
#include "lib/commands.h"

namespace lib {

namespace {

Answer list_answer(const db::Result<std::vector<db::IgnoredFileEntry>>& r) {
  if (!r) return std::unexpected(r.error());
  return db::to_json(*r);
}

// The vault path with its schema assured once; the assurance's error as it is.
std::expected<std::filesystem::path, std::string> assured_db(state::AppState& app) {
  auto db_path = app.get_db_path();
  if (auto r = db::ensure_schema_once(db_path, app.vault_root); !r) return std::unexpected(r.error());
  return db_path;
}

}  // namespace

void register_import_commands(CommandTable& t) {
  t["list_case_ignored_files"] = {Shape::Quick, [](Call& c) -> Answer {
                                    auto case_id = c.args.req<std::string>("caseId");
                                    if (!c.args.ok()) return std::unexpected(c.args.error());
                                    auto db_path = assured_db(c.app);
                                    if (!db_path) return std::unexpected(db_path.error());
                                    return list_answer(db::list_case_ignored_files(*db_path, case_id));
                                  }};
  t["ignore_case_files"] = {Shape::Quick, [](Call& c) -> Answer {
                              auto case_id = c.args.req<std::string>("caseId");
                              auto items = c.args.req<std::vector<db::IgnoreFileInput>>("items");
                              if (!c.args.ok()) return std::unexpected(c.args.error());
                              auto db_path = assured_db(c.app);
                              if (!db_path) return std::unexpected(db_path.error());
                              return list_answer(db::ignore_case_files(*db_path, case_id, items));
                            }};
  t["unignore_case_file"] = {Shape::Quick, [](Call& c) -> Answer {
                               auto case_id = c.args.req<std::string>("caseId");
                               auto hash = c.args.req<std::string>("fileHash");
                               if (!c.args.ok()) return std::unexpected(c.args.error());
                               auto db_path = assured_db(c.app);
                               if (!db_path) return std::unexpected(db_path.error());
                               return list_answer(db::unignore_case_file(*db_path, case_id, hash));
                             }};
}

}  // namespace lib
