/*
 * Chooses the window's texts by language and turns menu, close and reopen requests into calls on
 * the handle. Both text functions share classify(), so title and label agree on the language.
 */
#include "lib/window.h"

#include "util/text.h"

namespace lib {

namespace {

enum class Lang { En, Ja, Zh };

// " JP " becomes "jp" and gives Ja, while "en-US" matches nothing whole and gives Zh, as does an
// empty string.
Lang classify(const std::string& lang) {
  std::string code = util::ascii_lower(util::trim(lang));
  if (code == "en") return Lang::En;
  if (code == "ja" || code == "jp") return Lang::Ja;
  return Lang::Zh;
}

}  // namespace

std::string window_title_for_lang(const std::string& lang) {
  switch (classify(lang)) {
    case Lang::En: return "tESSORIN";
    case Lang::Ja: return "tESSORIN / テソリン";
    default: return "tESSORIN / 泰索林";
  }
}

std::string dock_menu_label(const std::string& lang) {
  switch (classify(lang)) {
    case Lang::En: return "Advanced Mode (Engineering Controls)";
    case Lang::Ja: return "上級者モード（高度な設定を表示）";
    default: return "进阶模式（显示高级工程参数）";
  }
}

void install_dock_menu(state::AppHandle& handle, bool advanced_mode, const std::string& lang) {
  handle.install_menu(dock_menu_label(lang), advanced_mode);
}

void sync_dock_menu(state::AppHandle& handle, bool advanced_mode, const std::string& lang) {
  // The label is built now and copied; `handle` is referenced and must outlive the posted task.
  handle.post_to_main([&handle, advanced_mode, label = dock_menu_label(lang)] {
    handle.update_menu(label, advanced_mode);
  });
}

void on_close_requested(state::AppHandle& handle) {
  // Full screen is left while the window is still showing; the hide follows whatever that call
  // returned.
  if (handle.is_fullscreen()) handle.leave_fullscreen();
  handle.hide_window();
}

void on_reopen(state::AppHandle& handle) {
  handle.unminimize_window();
  handle.show_window();
  handle.focus_window();
}

}  // namespace lib
