/*
 * Carries changed settings to the window title, the menu item and the front end. Title and menu
 * work is posted to the main thread; the event is emitted from the calling thread.
 */
#include "lib/settings_effects.h"

#include "lib/window.h"

namespace lib {

void apply_settings_effects(state::AppHandle& handle, const state::PublicSettings& view) {
  // The title is copied into the task but `handle` is only referenced, so it must live until the
  // task has run.
  handle.post_to_main([&handle, title = window_title_for_lang(view.ui_lang)] { handle.set_window_title(title); });
  sync_dock_menu(handle, view.advanced_mode, view.ui_lang);
  handle.emit(kAdvancedModeChanged, util::OrderedJson(view.advanced_mode));
}

void toggle_advanced_mode(state::AppState& app, state::AppHandle& handle) {
  state::UpdateSettingsPayload payload;
  payload.advanced_mode = !app.get_settings().advanced_mode;
  auto view = app.update_settings(payload);
  if (!view) return;
  sync_dock_menu(handle, view->advanced_mode, view->ui_lang);
  handle.emit(kAdvancedModeChanged, util::OrderedJson(view->advanced_mode));
}

}  // namespace lib
