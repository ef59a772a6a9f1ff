/*
 * Checks the window title and menu label chosen for a language code, and the calls that closing,
 * reopening and menu syncing make on a window handle. The recording handle logs call names in
 * order and keeps the resulting state in flags.
 */
#include <gtest/gtest.h>

#include "lib/window.h"
#include "support/recording_handle.h"

namespace {

TEST(WindowTexts, ByNormalisedLanguageCode) {
  struct Case { std::string lang, title, label; };
  const std::string zh_t = "tESSORIN / 泰索林", zh_l = "进阶模式（显示高级工程参数）";
  // Codes are trimmed and matched without regard to case, but as a whole: "en-US" falls back to
  // Chinese like an unknown or empty code. The last literal is split because the "e" of "en" would
  // otherwise be read as another hex digit of the escape.
  const Case cases[] = {
      {" EN ", "tESSORIN", "Advanced Mode (Engineering Controls)"},
      {"en", "tESSORIN", "Advanced Mode (Engineering Controls)"},
      {"JP", "tESSORIN / テソリン", "上級者モード（高度な設定を表示）"},
      {"ja\t", "tESSORIN / テソリン", "上級者モード（高度な設定を表示）"},
      {"en-US", zh_t, zh_l},
      {"zh", zh_t, zh_l},
      {"fr", zh_t, zh_l},
      {"", zh_t, zh_l},
      {"\xE3\x80\x80" "en", "tESSORIN", "Advanced Mode (Engineering Controls)"},  // ideographic space trimmed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lib::window_title_for_lang(c.lang), c.title) << c.lang;
    EXPECT_EQ(lib::dock_menu_label(c.lang), c.label) << c.lang;
  }
}

TEST(WindowHandlers, CloseLeavesFullScreenThenHidesAndReopenShowsAgain) {
  testsupport::RecordingHandle h;
  h.fullscreen = true;
  lib::on_close_requested(h);
  EXPECT_EQ(h.calls, (std::vector<std::string>{"leave_fullscreen", "hide"}));
  EXPECT_FALSE(h.visible);
  // The log accumulates, so it is cleared between steps. The full-screen flag is not set again,
  // which is why the second close only hides.
  h.calls.clear();
  lib::on_close_requested(h);
  EXPECT_EQ(h.calls, std::vector<std::string>{"hide"});
  h.calls.clear();
  lib::on_reopen(h);
  EXPECT_EQ(h.calls, (std::vector<std::string>{"unminimize", "show", "focus"}));
  EXPECT_TRUE(h.visible);
}

TEST(DockMenu, SyncChangesOnlyAnInstalledItem) {
  testsupport::RecordingHandle h;
  // With no item installed the sync must not create one; the same call after the install changes
  // both label and check mark.
  lib::sync_dock_menu(h, true, "en");
  EXPECT_FALSE(h.menu_installed);
  lib::install_dock_menu(h, false, "zh");
  EXPECT_EQ(h.menu_label, "进阶模式（显示高级工程参数）");
  lib::sync_dock_menu(h, true, "en");
  EXPECT_TRUE(h.menu_checked);
  EXPECT_EQ(h.menu_label, "Advanced Mode (Engineering Controls)");
}

}  // namespace
