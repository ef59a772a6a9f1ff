// The application handle of the GTK shell. emit() and post_to_main() work
// from any thread; the window and menu calls act on the main thread only
// and answer false (or do nothing) elsewhere or when the window is gone.
#pragma once

#include <memory>

#include "state/app_handle.h"

typedef struct _GtkWindow GtkWindow;

namespace shell {

struct ShellCore;

class GtkHandle final : public state::AppHandle {
 public:
  explicit GtkHandle(std::shared_ptr<ShellCore> core) : core_(std::move(core)) {}

  bool emit(const std::string& event, const util::OrderedJson& payload) override;
  bool post_to_main(std::function<void()> task) override;
  bool set_window_title(const std::string& title) override;
  bool is_fullscreen() override;
  bool leave_fullscreen() override;
  bool hide_window() override;
  bool unminimize_window() override;
  bool show_window() override;
  bool focus_window() override;
  void install_menu(const std::string& label, bool checked) override;
  void update_menu(const std::string& label, bool checked) override;
  bool request_exit(int code) override;

 private:
  // The window when called on the main thread and it exists, else null.
  GtkWindow* window() const;

  std::shared_ptr<ShellCore> core_;
};

}  // namespace shell
