// What follows a settings change in the window and the front end.
#pragma once

#include <expected>
#include <string>

#include "state/app_handle.h"
#include "state/app_state.h"

namespace lib {

// After a successful update: the window title for the interface language
// (posted to the main thread), the menu item, and "advanced-mode-changed"
// with the current flag. Any thread; failures are ignored.
void apply_settings_effects(state::AppHandle& handle, const state::PublicSettings& view);

// The menu's advanced-mode item: flips `advanced_mode` through the settings
// update, then syncs the item and sends the event. A failed update changes
// nothing and says nothing.
void toggle_advanced_mode(state::AppState& app, state::AppHandle& handle);

}  // namespace lib
