#include "lib/run.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace lib {

int run(int, char**, DesktopShell& shell) {
  const char* root = std::getenv("TESSORIN_VAULT_ROOT");
  std::string data_root = root ? root : TESSORIN_SOURCE_DIR;
  auto app = std::make_shared<state::AppState>(data_root, data_root + "/out/vault/tessorin.db", "python3");
  Dispatcher dispatcher(app, shell.handle(), build_command_table());
  ShellHandlers handlers;
  handlers.setup = [] {};
  handlers.menu_event = [](const std::string&) {};
  handlers.close_requested = [] {};
  handlers.run_event = [](RunEvent) {};
  return shell.run(dispatcher, handlers);
}

}  // namespace lib
