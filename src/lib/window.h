// The window's title, the advanced-mode menu item and the window handlers.
#pragma once

#include <string>

#include "state/app_handle.h"

namespace lib {

inline constexpr const char* kAdvancedModeItem = "toggle_advanced_mode";
inline constexpr const char* kAdvancedModeChanged = "advanced-mode-changed";

// Titles and labels by interface language: "en", "ja"/"jp", anything else
// Chinese. The code is trimmed and ASCII lower-cased, then compared whole.
std::string window_title_for_lang(const std::string& lang);
std::string dock_menu_label(const std::string& lang);

// Main thread, once: creates the menu with its check item.
void install_dock_menu(state::AppHandle& handle, bool advanced_mode, const std::string& lang);
// Any thread: brings the installed item up to date on the main thread.
void sync_dock_menu(state::AppHandle& handle, bool advanced_mode, const std::string& lang);

// A close request of "main": leave full screen, then hide; the process keeps
// running. Failures are ignored.
void on_close_requested(state::AppHandle& handle);
// The application activated again: unminimize, show and focus "main".
void on_reopen(state::AppHandle& handle);

}  // namespace lib
