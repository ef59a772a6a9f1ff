// The window's menu (a menu button in the header bar): the check item
// "toggle_advanced_mode" once installed, and Quit.
//
// The check item is a stateful window action whose state only changes
// through install()/update(): activating it reports the item id and leaves
// the state alone, so the check mark follows what the handler decides and
// setting it from code never re-enters the handler.
#pragma once

#include <functional>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _GMenu GMenu;
typedef struct _GSimpleAction GSimpleAction;

namespace shell {

inline constexpr const char* kAdvancedItem = "toggle_advanced_mode";

class WindowMenu {
 public:
  // Packs the menu button at the end of `header_bar`; `window` must be a
  // GtkApplicationWindow (it holds the action). `on_item` runs on the main
  // thread with the item id whenever the user activates the check item.
  WindowMenu(GtkWidget* window, GtkWidget* header_bar, std::function<void(const std::string&)> on_item);
  ~WindowMenu();
  WindowMenu(const WindowMenu&) = delete;
  WindowMenu& operator=(const WindowMenu&) = delete;

  // Creates the check item, replacing one already there.
  void install(const std::string& label, bool checked);
  // Changes the installed item; does nothing when none is installed.
  void update(const std::string& label, bool checked);

 private:
  static void on_activate(GSimpleAction* action, void* parameter, void* self);
  void set_label(const std::string& label);

  GtkWidget* window_;
  GMenu* item_section_;
  GSimpleAction* action_ = nullptr;
  std::function<void(const std::string&)> on_item_;
};

}  // namespace shell
