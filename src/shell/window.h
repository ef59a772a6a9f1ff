// Window "main": header bar with the menu button, and the web view showing
// the pages of tessorin://app/ with the page bridge attached.
#pragma once

#include <memory>

namespace shell {

struct ShellCore;

inline constexpr const char* kInitialTitle = "tESSORIN / 泰索林";
inline constexpr int kDefaultWidth = 1440;
inline constexpr int kDefaultHeight = 900;
inline constexpr int kMinWidth = 1080;
inline constexpr int kMinHeight = 700;

// Creates and shows the window for core.app and stores it (window, view,
// menu) in `core`; the pointers are cleared again when the window is
// destroyed. A close request goes to core.handlers->close_requested and
// never closes the window. Main thread.
void create_main_window(const std::shared_ptr<ShellCore>& core);

}  // namespace shell
