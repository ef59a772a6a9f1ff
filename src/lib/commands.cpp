/*
 * Gives handlers the database path once its schema is ready and builds the table of all commands.
 * The register functions fill one shared table by name, so command names must differ across
 * domains.
 */
#include "lib/commands.h"

#include "db/vault.h"

namespace lib {

// The path is handed out only after the schema step succeeded, so a handler that receives one need
// not repeat that step.
std::expected<std::filesystem::path, std::string> assured_db(state::AppState& app) {
  auto db_path = app.get_db_path();
  if (auto r = db::ensure_schema_once(db_path, app.vault_root); !r) return std::unexpected(r.error());
  return db_path;
}

CommandTable build_command_table() {
  CommandTable table;
  register_settings_commands(table);
  register_cases_commands(table);
  register_persons_commands(table);
  register_folder_commands(table);
  register_auth_commands(table);
  register_model_commands(table);
  register_import_commands(table);
  register_diagnostics_commands(table);
  register_review_commands(table);
  register_redaction_commands(table);
  register_mcp_commands(table);
  register_document_commands(table);
  register_deliverable_commands(table);
  register_court_model_commands(table);
  register_court_env_commands(table);
  register_court_live_commands(table);
  register_translate_commands(table);
  register_analysis_commands(table);
  register_updater_commands(table);
  register_search_commands(table);
  register_organization_commands(table);
  return table;
}

}  // namespace lib
