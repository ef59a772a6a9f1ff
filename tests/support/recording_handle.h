// Test support: an application handle that records what reaches it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "state/app_handle.h"

namespace testsupport {

// Stands in for the application's window, menu and event channel by storing each request in public
// fields that a test reads afterwards. Window actions set simple flags and, apart from the title,
// append a name to `calls`, which keeps their order.
class RecordingHandle : public state::AppHandle {
 public:
  bool emit(const std::string& event, const util::OrderedJson& payload) override {
    // Events may come from several threads; a test reading them while others still run must hold
    // the mutex too.
    std::lock_guard<std::mutex> l(mutex);
    events.emplace_back(event, payload);
    return true;
  }
  // Tasks run at once: tests have no separate main thread.
  bool post_to_main(std::function<void()> task) override {
    // Runs on the caller's thread before returning, with the mutex not held, so the task may
    // itself call emit.
    task();
    return true;
  }
  bool set_window_title(const std::string& t) override { title = t; return true; }
  bool is_fullscreen() override { return fullscreen; }
  bool leave_fullscreen() override { fullscreen = false; calls.emplace_back("leave_fullscreen"); return true; }
  bool hide_window() override { visible = false; calls.emplace_back("hide"); return true; }
  bool unminimize_window() override { calls.emplace_back("unminimize"); return true; }
  bool show_window() override { visible = true; calls.emplace_back("show"); return true; }
  bool focus_window() override { calls.emplace_back("focus"); return true; }
  void install_menu(const std::string& label, bool checked) override {
    menu_installed = true;
    menu_label = label;
    menu_checked = checked;
  }
  void update_menu(const std::string& label, bool checked) override {
    // An update before install_menu leaves the menu fields untouched.
    if (!menu_installed) return;
    menu_label = label;
    menu_checked = checked;
  }

  bool request_exit(int code) override {
    std::lock_guard<std::mutex> l(mutex);
    // Only recorded, so the test process goes on; a later request replaces the code.
    exit_code = code;
    return true;
  }

  std::mutex mutex;
  std::optional<int> exit_code;
  std::vector<std::pair<std::string, util::OrderedJson>> events;
  std::vector<std::string> calls;
  std::string title;
  bool fullscreen = false;
  bool visible = true;
  bool menu_installed = false;
  std::string menu_label;
  bool menu_checked = false;
};

}  // namespace testsupport
