// What the pieces of the GTK shell share. Every pointer here is touched on
// the main thread only; other threads reach the shell through post_main().
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "lib/desktop_shell.h"
#include "shell/assets.h"
#include "shell/menu.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace shell {

struct Options {
  std::string app_id = "dev.dalvork.tessorin";
  Assets assets = embedded_web_assets();
  // A second start activates the first instance (false: independent instances).
  bool unique = true;
  // Keep no web data (local storage, caches) on disk; for tests.
  bool ephemeral = false;
};

struct ShellCore {
  explicit ShellCore(Options o) : options(std::move(o)) {}

  const Options options;
  // Set while the loop runs.
  std::atomic<bool> running{false};
  GtkApplication* app = nullptr;
  lib::Dispatcher* dispatcher = nullptr;
  const lib::ShellHandlers* handlers = nullptr;
  // Window "main" and its parts; null before it exists and after it is gone.
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<WindowMenu> menu;
  bool fullscreen = false;
  // The status asked for by request_exit(); the loop's own otherwise.
  std::atomic<int> exit_code{-1};
};

}  // namespace shell
