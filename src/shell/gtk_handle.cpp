/*
 * Turns the program's requests to the application into GTK actions on the shared core. Calls that
 * may come from another thread test the running flag and queue their work, while the window and
 * menu calls pass through window() and act at once.
 */
#include "shell/gtk_handle.h"

#include <gtk/gtk.h>

#include <new>

#include "shell/bridge.h"
#include "shell/main_thread.h"
#include "shell/menu.h"
#include "shell/shell_core.h"

namespace shell {

// True means the event was queued, not that the page received it. Only running out of memory is
// turned into false; other exceptions reach the caller.
bool GtkHandle::emit(const std::string& event, const util::OrderedJson& payload) {
  if (!core_->running) return false;
  try {
    util::OrderedJson message;
    message["kind"] = "event";
    message["event"] = event;
    message["payload"] = payload;
    send_to_page(core_, message);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool GtkHandle::post_to_main(std::function<void()> task) {
  if (!core_->running) return false;
  post_main(std::move(task));
  return true;
}

// The thread is tested first, so the window pointer is read on the main thread only.
GtkWindow* GtkHandle::window() const { return on_main_thread() ? core_->window : nullptr; }

bool GtkHandle::set_window_title(const std::string& title) {
  if (GtkWindow* w = window()) {
    gtk_window_set_title(w, title.c_str());
    return true;
  }
  return false;
}

bool GtkHandle::is_fullscreen() { return window() != nullptr && core_->fullscreen; }

bool GtkHandle::leave_fullscreen() {
  if (GtkWindow* w = window()) {
    // This only asks the window manager; the core's `fullscreen` flag is not changed here.
    gtk_window_unfullscreen(w);
    return true;
  }
  return false;
}

bool GtkHandle::hide_window() {
  if (GtkWindow* w = window()) {
    gtk_widget_hide(GTK_WIDGET(w));
    return true;
  }
  return false;
}

bool GtkHandle::unminimize_window() {
  if (GtkWindow* w = window()) {
    gtk_window_deiconify(w);
    return true;
  }
  return false;
}

bool GtkHandle::show_window() {
  if (GtkWindow* w = window()) {
    gtk_widget_show(GTK_WIDGET(w));
    return true;
  }
  return false;
}

bool GtkHandle::focus_window() {
  if (GtkWindow* w = window()) {
    gtk_window_present(w);
    return true;
  }
  return false;
}

void GtkHandle::install_menu(const std::string& label, bool checked) {
  if (window() != nullptr && core_->menu) core_->menu->install(label, checked);
}

void GtkHandle::update_menu(const std::string& label, bool checked) {
  if (window() != nullptr && core_->menu) core_->menu->update(label, checked);
}

bool GtkHandle::request_exit(int code) {
  if (!core_->running) return false;
  // Stored before the quit is queued, so GtkShell::run finds it once the loop has ended.
  core_->exit_code.store(code);
  // The task holds its own reference to the core, so it does not depend on this handle staying
  // alive.
  auto core = core_;
  post_main([core] {
    if (core->app != nullptr) g_application_quit(G_APPLICATION(core->app));
  });
  return true;
}

}  // namespace shell
