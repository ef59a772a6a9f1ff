/*
 * Builds the header bar's menu button and keeps its one changeable item current. Choosing that
 * item only calls the callback; its check mark moves when update is called, which does nothing
 * until install has created the action.
 */
#include "shell/menu.h"

#include <gtk/gtk.h>

namespace shell {

WindowMenu::WindowMenu(GtkWidget* window, GtkWidget* header_bar, std::function<void(const std::string&)> on_item)
    : window_(window), item_section_(g_menu_new()), on_item_(std::move(on_item)) {
  GMenu* model = g_menu_new();
  // The item section starts empty and stays referenced in item_section_, so set_label can edit it
  // after the menu is built.
  g_menu_append_section(model, nullptr, G_MENU_MODEL(item_section_));
  GMenu* quit_section = g_menu_new();
  g_menu_append(quit_section, "Quit", "app.quit");
  g_menu_append_section(model, nullptr, G_MENU_MODEL(quit_section));
  g_object_unref(quit_section);

  GtkWidget* button = gtk_menu_button_new();
  gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(button), G_MENU_MODEL(model));
  gtk_button_set_image(GTK_BUTTON(button), gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
  gtk_header_bar_pack_end(GTK_HEADER_BAR(header_bar), button);
  g_object_unref(model);
}

WindowMenu::~WindowMenu() {
  if (action_ != nullptr) g_object_unref(action_);
  g_object_unref(item_section_);
}

void WindowMenu::on_activate(GSimpleAction*, void*, void* self) {
  auto* menu = static_cast<WindowMenu*>(self);
  if (menu->on_item_) menu->on_item_(kAdvancedItem);
}

void WindowMenu::install(const std::string& label, bool checked) {
  // A repeated install replaces the action: removal drops the window's reference, the unref drops
  // this object's own.
  if (action_ != nullptr) {
    g_action_map_remove_action(G_ACTION_MAP(window_), kAdvancedItem);
    g_object_unref(action_);
  }
  // The boolean state is what makes GTK draw the item with a check mark.
  action_ = g_simple_action_new_stateful(kAdvancedItem, nullptr, g_variant_new_boolean(checked));
  // With an "activate" handler connected, GLib no longer flips the state by itself.
  g_signal_connect(action_, "activate", G_CALLBACK(on_activate), this);
  g_action_map_add_action(G_ACTION_MAP(window_), G_ACTION(action_));
  set_label(label);
}

void WindowMenu::update(const std::string& label, bool checked) {
  if (action_ == nullptr) return;
  // Sets the state directly without emitting "activate", so the callback is not triggered.
  g_simple_action_set_state(action_, g_variant_new_boolean(checked));
  set_label(label);
}

void WindowMenu::set_label(const std::string& label) {
  // Menu items are immutable once added: replace the one item.
  if (g_menu_model_get_n_items(G_MENU_MODEL(item_section_)) > 0) g_menu_remove(item_section_, 0);
  // The "win." prefix points at the window's action map, where install adds the action under its
  // bare name.
  g_menu_append(item_section_, label.c_str(), (std::string("win.") + kAdvancedItem).c_str());
}

}  // namespace shell
