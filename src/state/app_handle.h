// The application handle: what command bodies, job threads and start-up
// reach of the desktop shell. The GTK shell implements it for the window;
// the headless driver and tests implement it without a display.
#pragma once

#include <functional>
#include <string>

#include "util/json.h"

namespace state {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends a named event to every listener of the front end. Any thread.
  // False when it could not be sent (callers ignore that).
  virtual bool emit(const std::string& event, const util::OrderedJson& payload) = 0;

  // Runs `task` on the main thread later. Any thread. False when it cannot
  // be posted.
  virtual bool post_to_main(std::function<void()> task) = 0;

  // Window "main". Main thread only; each answers false when it failed or
  // there is no such window.
  virtual bool set_window_title(const std::string& title) = 0;
  virtual bool is_fullscreen() = 0;
  virtual bool leave_fullscreen() = 0;
  virtual bool hide_window() = 0;
  virtual bool unminimize_window() = 0;
  virtual bool show_window() = 0;
  virtual bool focus_window() = 0;

  // The application menu with its one check item "toggle_advanced_mode"
  // (the stand-in for the dock menu). Main thread only. `install_menu`
  // creates it (replacing one already there); `update_menu` changes the
  // installed item and does nothing when none is installed.
  virtual void install_menu(const std::string& label, bool checked) = 0;
  virtual void update_menu(const std::string& label, bool checked) = 0;

  // Asks the application to end normally with `code` (the usual exit
  // handling runs). Any thread. False when the request cannot be made.
  virtual bool request_exit(int code) = 0;
};

}  // namespace state
