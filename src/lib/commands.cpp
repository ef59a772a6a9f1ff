#include "lib/commands.h"

namespace lib {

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
  register_search_commands(table);
  return table;
}

}  // namespace lib
