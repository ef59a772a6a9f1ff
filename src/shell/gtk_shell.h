// The desktop shell of the program on Linux: a GtkApplication (single
// instance by application id) with the one window "main" showing the pages
// from memory, the page bridge to the dispatcher, native dialogs and the
// window menu.
#pragma once

#include <memory>

#include "lib/desktop_shell.h"
#include "shell/shell_core.h"

namespace shell {

class GtkShell final : public lib::DesktopShell {
 public:
  explicit GtkShell(Options options = {});
  ~GtkShell() override;

  std::shared_ptr<state::AppHandle> handle() override { return handle_; }

  // Runs the application until it quits and returns its exit status. In a
  // second instance this only activates the first one (which reports
  // RunEvent::Reopen) and returns. Handlers are called on the main thread:
  // setup once after the window exists; run_event(ExitRequested) when the
  // application shuts down and run_event(Exit) after the loop has ended.
  // Ctrl+Q, the menu's Quit, SIGINT and SIGTERM quit the application.
  int run(lib::Dispatcher& dispatcher, const lib::ShellHandlers& handlers) override;

 private:
  std::shared_ptr<ShellCore> core_;
  std::shared_ptr<state::AppHandle> handle_;
};

}  // namespace shell
