#include "shell/main_thread.h"

#include <glib.h>

#include <cstdio>
#include <exception>

namespace shell {

namespace {

using Task = std::function<void()>;

gboolean run_task(gpointer data) {
  // An exception must not unwind into GLib's C frames.
  try {
    (*static_cast<Task*>(data))();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tessorin: main-thread task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "tessorin: main-thread task failed\n");
  }
  return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<Task*>(data); }

}  // namespace

void post_main(std::function<void()> task) {
  // g_idle_add_full is thread-safe and never runs the task inline, so a
  // caller on the main thread is not re-entered.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new Task(std::move(task)), free_task);
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

}  // namespace shell
