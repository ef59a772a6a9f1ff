// The desktop shell around the one window: the GTK shell for the program,
// a headless one for the driver and tests. The core never includes GTK.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "state/app_handle.h"
#include "lib/dispatcher.h"

namespace lib {

enum class RunEvent { ExitRequested, Exit, Reopen };

struct ShellHandlers {
  // Main thread, once, after the window "main" exists.
  std::function<void()> setup;
  // Main thread, for every activation of a menu item.
  std::function<void(const std::string& item_id)> menu_event;
  // Main thread: the user asked to close "main". The shell never closes it
  // itself; the handler decides what happens.
  std::function<void()> close_requested;
  std::function<void(RunEvent)> run_event;
};

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;
  // The handle of this shell, valid from construction.
  virtual std::shared_ptr<state::AppHandle> handle() = 0;
  // Creates the window, serves the pages, routes page calls to `dispatcher`
  // and runs the event loop until the application quits. Returns the exit code.
  virtual int run(Dispatcher& dispatcher, const ShellHandlers& handlers) = 0;
};

}  // namespace lib
