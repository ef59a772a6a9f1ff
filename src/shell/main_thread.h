// Hand-off to the GTK main thread.
#pragma once

#include <functional>

namespace shell {

// Queues `task` to run later on the main thread (the default GLib main
// context). Any thread. A task still queued when the loop ends never runs.
void post_main(std::function<void()> task);

// True on the thread that runs the main loop while it runs.
bool on_main_thread();

}  // namespace shell
