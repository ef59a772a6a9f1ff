/*
 * Runs the GTK application from start to exit status. GtkShell::run fills the shared core,
 * connects the life-cycle handlers and blocks in the main loop; the handlers set up the quit
 * routes, create the window or report a reopening, and announce the shutdown. They point at a
 * RunContext on run's stack, which therefore has to outlast the loop.
 */
#include "shell/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>

#include "shell/gtk_handle.h"
#include "shell/window.h"

namespace shell {

namespace {

struct RunContext {
  std::shared_ptr<ShellCore> core;
  // GApplication emits "startup" only in the primary instance, so a second launch leaves this
  // false and reports no Exit.
  bool started = false;  // this process is the primary instance
};

void notify(const ShellCore& core, lib::RunEvent event) {
  if (core.handlers->run_event) core.handlers->run_event(event);
}

void on_quit(GSimpleAction*, GVariant*, gpointer app) { g_application_quit(G_APPLICATION(app)); }

gboolean on_signal(gpointer app) {
  g_application_quit(G_APPLICATION(app));
  // Keeps the source installed, so a repeated signal is handled the same way.
  return G_SOURCE_CONTINUE;
}

void on_startup(GApplication* app, gpointer data) {
  auto* run = static_cast<RunContext*>(data);
  run->started = true;
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(on_quit), app);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(quit));
  g_object_unref(quit);
  const char* accels[] = {"<Primary>q", nullptr};
  gtk_application_set_accels_for_action(GTK_APPLICATION(app), "app.quit", accels);
  // A polite kill ends like a quit, so the exit handlers still run.
  g_unix_signal_add(SIGINT, on_signal, app);
  g_unix_signal_add(SIGTERM, on_signal, app);
}

void on_activate(GApplication*, gpointer data) {
  auto& core = static_cast<RunContext*>(data)->core;
  if (core->window != nullptr) {
    notify(*core, lib::RunEvent::Reopen);
    return;
  }
  // First activation: the window exists before setup runs.
  create_main_window(core);
  if (core->handlers->setup) core->handlers->setup();
}

void on_shutdown(GApplication*, gpointer data) {
  notify(*static_cast<RunContext*>(data)->core, lib::RunEvent::ExitRequested);
}

}  // namespace

GtkShell::GtkShell(Options options)
    : core_(std::make_shared<ShellCore>(std::move(options))), handle_(std::make_shared<GtkHandle>(core_)) {}

GtkShell::~GtkShell() = default;

int GtkShell::run(lib::Dispatcher& dispatcher, const lib::ShellHandlers& handlers) {
  // Reports a missing display through its return value, where gtk_init would end the process.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "error while building Tessorin desktop application: cannot open the display\n");
    return 1;
  }
  GApplicationFlags flags = core_->options.unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE;
  GtkApplication* app = gtk_application_new(core_->options.app_id.c_str(), flags);
  if (app == nullptr) {
    std::fprintf(stderr, "error while building Tessorin desktop application: invalid application id %s\n",
                 core_->options.app_id.c_str());
    return 1;
  }
  RunContext run{core_};
  core_->app = app;
  core_->dispatcher = &dispatcher;
  core_->handlers = &handlers;
  core_->running = true;
  g_signal_connect(app, "startup", G_CALLBACK(on_startup), &run);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), &run);
  g_signal_connect(app, "shutdown", G_CALLBACK(on_shutdown), &run);

  // The program's command line is not passed on, so GApplication parses no options.
  const int status = g_application_run(G_APPLICATION(app), 0, nullptr);

  // Cleared before Exit is reported, so emit, post_to_main and request_exit already refuse work
  // from that handler.
  core_->running = false;
  if (run.started) notify(*core_, lib::RunEvent::Exit);
  // The dispatcher and handlers are only borrowed from the caller. They are cleared after notify,
  // which still reads the handlers.
  core_->dispatcher = nullptr;
  core_->handlers = nullptr;
  core_->app = nullptr;
  g_object_unref(app);
  // A requested code of 0 or more wins over the loop's status: 3 asked with status 0 returns 3,
  // while a negative value returns the status.
  const int asked = core_->exit_code.load();
  return asked >= 0 ? asked : status;
}

}  // namespace shell
