// Courtroom environment and record commands: the environment guard, the
// archive target preview, and the saving and removal of session records.
#include "court_env/archive_target.h"
#include "lib/commands.h"

namespace lib {

namespace {

Answer preview_archive_target(Call& c) {
  auto case_id = c.args.req<std::string>("caseId");
  auto mode = c.args.opt<std::string>("sessionMode");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  auto target = court_env::resolve_case_archive_target(c.app.get_db_path(), c.app.vault_root, case_id, mode);
  if (!target) return std::unexpected(target.error());
  return court_env::to_json(*target);
}

}  // namespace

void register_court_env_commands(CommandTable& t) {
  t["preview_court_archive_target"] = {Shape::Async, preview_archive_target};
}

}  // namespace lib
