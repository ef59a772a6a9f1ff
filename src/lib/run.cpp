#include "lib/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <new>

#include "db/vault.h"
#include "lib/bundled_tools.h"
#include "lib/commands.h"
#include "lib/court_stops.h"
#include "lib/maintenance.h"
#include "lib/settings_effects.h"
#include "lib/window.h"
#include "state/discover.h"
#include "telemetry/crash_recorder.h"

namespace lib {

namespace {

// Runs `fn` on a thread with an 8 MiB stack and waits for it. A thread that
// cannot be made ends the process; a failure on it exits with status 101.
void run_on_large_stack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  struct Work {
    const std::function<void()>* fn;
    bool failed = false;
  } work{&fn};
  auto trampoline = [](void* p) -> void* {
    auto* w = static_cast<Work*>(p);
    try {
      (*w->fn)();
    } catch (const std::exception& e) {
      telemetry::record_internal_fault(e.what());
      std::fprintf(stderr, "failed to build the application context: %s\n", e.what());
      w->failed = true;
    } catch (...) {
      telemetry::record_internal_fault(telemetry::kUnknownPayload);
      std::fprintf(stderr, "failed to build the application context\n");
      w->failed = true;
    }
    return nullptr;
  };
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, trampoline, &work);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    telemetry::fail_fast("unable to create thread with 8MiB stack");
  }
  pthread_join(thread, nullptr);
  if (work.failed) std::exit(101);
}

ShellHandlers make_handlers(const std::shared_ptr<state::AppState>& app, const std::shared_ptr<state::AppHandle>& handle) {
  ShellHandlers h;
  h.setup = [app, handle] {
    auto view = app->public_settings();
    handle->set_window_title(window_title_for_lang(view.ui_lang));
    install_dock_menu(*handle, view.advanced_mode, view.ui_lang);
    if (auto started = start_maintenance_thread(app); !started) telemetry::fail_fast(started.error());
  };
  h.menu_event = [app, handle](const std::string& id) {
    if (id == kAdvancedModeItem) toggle_advanced_mode(*app, *handle);
  };
  h.close_requested = [handle] { on_close_requested(*handle); };
  h.run_event = [app, handle](RunEvent e) {
    if (e == RunEvent::Reopen) on_reopen(*handle);
    if (e == RunEvent::ExitRequested || e == RunEvent::Exit) stop_courtroom_at_exit(*app);
  };
  return h;
}

int start_and_run(DesktopShell& shell) {
  // Before any thread: it sets environment variables the engine inherits.
  if (auto program = state::DiscoveryInputs::from_process().executable)
    export_bundled_tools(program->parent_path());
  std::shared_ptr<state::AppState> app = state::AppState::discover();
  db::protect_vault_storage(app->vault_root, app->get_db_path());
  // A failure here is not fatal: commands that need the vault assure it again.
  (void)db::ensure_schema(app->get_db_path(), app->vault_root);

  CommandTable table;
  run_on_large_stack([&] { table = build_command_table(); });
  auto handle = shell.handle();
  Dispatcher dispatcher(app, handle, std::move(table));
  return shell.run(dispatcher, make_handlers(app, handle));
}

}  // namespace

int run(int, char**, DesktopShell& shell) {
  // First of all, so that a fault anywhere later leaves a crash record.
  telemetry::install_panic_hook();
  // Memory running out on the main thread ends the program with a message.
  try {
    return start_and_run(shell);
  } catch (const std::bad_alloc&) {
    std::fputs("tessorin: 内存不足\n", stderr);
    return 1;
  }
}

void end_process(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace lib
