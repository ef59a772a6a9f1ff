/*
 * Builds the main window, a header bar over one WebKit view, and keeps ShellCore in step with it.
 * create_main_window() has new_web_view() prepare the web context, the asset scheme and the page
 * bridge before the view exists, then stores the window, view and menu in the core and loads the
 * start page last. From then on the signal handlers do the work: state changes update the core,
 * close requests and menu picks go to core->handlers, and destruction clears the pointers again.
 */
#include "shell/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string_view>

#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/menu.h"
#include "shell/shell_core.h"

namespace shell {

namespace {

bool allowed_uri(std::string_view uri) {
  return uri.starts_with("tessorin://app/") || uri == "about:blank" || uri == "about:srcdoc";
}

// The view only ever shows the program's own pages: links elsewhere, dropped
// files and new windows are refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // FALSE leaves response decisions to WebKit's default handling. They must leave here, since the
  // cast below holds only for navigation and new-window decisions.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitURIRequest* request = webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
  const char* uri = webkit_uri_request_get_uri(request);
  // A new-window decision fails the type test, so it is ignored even when its address is one of
  // the program's own.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && allowed_uri(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// The view object survives the loss of its page process, so core->view stays valid. The page
// starts over at kStartUri, without the state it held in memory.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  std::fprintf(stderr, "tessorin: the page process ended (reason %d); reloading\n", static_cast<int>(reason));
  webkit_web_view_load_uri(view, kStartUri);
}

// The caller owns the returned context and must unref it.
WebKitWebContext* new_web_context(const ShellCore& core) {
  if (core.options.ephemeral) return webkit_web_context_new_ephemeral();
  // Local storage of the front end lives under the user's data folder.
  char* data = g_build_filename(g_get_user_data_dir(), "tessorin", "webkit", nullptr);
  char* cache = g_build_filename(g_get_user_cache_dir(), "tessorin", "webkit", nullptr);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data, "base-cache-directory", cache, nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  // The context keeps its own reference to the manager, and the manager its own copies of the two
  // paths, so all three can go here.
  g_object_unref(manager);
  g_free(data);
  g_free(cache);
  return context;
}

// The context and the content manager can be given to a view only at construction, so both are set
// up first. The assets are passed by address and stay inside the core. The view comes back with a
// floating reference, which the container takes over when it is added.
GtkWidget* new_web_view(const std::shared_ptr<ShellCore>& core) {
  WebKitWebContext* context = new_web_context(*core);
  register_asset_scheme(context, &core->options.assets);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  attach_bridge(content, core);
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  return view;
}

// Without a handler the request is dropped and the window still stays open.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* core = static_cast<ShellCore*>(data);
  if (core->handlers != nullptr && core->handlers->close_requested) core->handlers->close_requested();
  return TRUE;  // the window stays; the handler decides what happens
}

// Follows the state the window system reports, not the one asked for. FALSE lets other handlers
// see the event too.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<ShellCore*>(data)->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

// A custom title bar does not follow the window title by itself. Setting
// the bar's title notifies the window's title again: only act on a change.
void on_title_changed(GObject* window, GParamSpec*, gpointer header) {
  // Either title may be null; g_strcmp0 compares null without a crash.
  const char* title = gtk_window_get_title(GTK_WINDOW(window));
  if (g_strcmp0(gtk_header_bar_get_title(GTK_HEADER_BAR(header)), title) != 0) {
    gtk_header_bar_set_title(GTK_HEADER_BAR(header), title);
  }
}

// The menu keeps a pointer to the window, so it is dropped while the window object still exists.
void on_destroy(GtkWidget*, gpointer data) {
  auto* core = static_cast<ShellCore*>(data);
  core->menu.reset();
  core->view = nullptr;
  core->window = nullptr;
  core->fullscreen = false;
}

}  // namespace

void create_main_window(const std::shared_ptr<ShellCore>& core) {
  GtkWidget* window = gtk_application_window_new(core->app);
  gtk_window_set_title(GTK_WINDOW(window), kInitialTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), kDefaultWidth, kDefaultHeight);
  gtk_widget_set_size_request(window, kMinWidth, kMinHeight);

  GtkWidget* header = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
  gtk_header_bar_set_title(GTK_HEADER_BAR(header), kInitialTitle);
  g_signal_connect(window, "notify::title", G_CALLBACK(on_title_changed), header);
  gtk_window_set_titlebar(GTK_WINDOW(window), header);

  GtkWidget* view = new_web_view(core);
  gtk_container_add(GTK_CONTAINER(window), view);

  ShellCore* raw = core.get();  // the core outlives the window
  // Borrowed pointers: GTK owns both widgets, and on_destroy() sets these back to null.
  core->window = GTK_WINDOW(window);
  core->view = WEBKIT_WEB_VIEW(view);
  // Captures the raw pointer because the core owns the menu: a shared_ptr here would form a cycle
  // and keep the core alive for good. The handlers are looked up at each event, so they may be set
  // after the window is made.
  core->menu = std::make_unique<WindowMenu>(window, header, [raw](const std::string& item) {
    if (raw->handlers != nullptr && raw->handlers->menu_event) raw->handlers->menu_event(item);
  });
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), raw);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), raw);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), raw);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), kStartUri);
  gtk_widget_show_all(window);
}

}  // namespace shell
