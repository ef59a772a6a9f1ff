// The real GTK shell and page bridge under a virtual X server: a test page
// calls commands of a small table of its own, listens for an event, and
// reports what arrived; then the window, menu, close and reopen paths run.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>
#include <vector>

#include "lib/dispatcher.h"
#include "shell/gtk_shell.h"
#include "support/temp_dir.h"

namespace {

using util::Json;
using util::OrderedJson;

// Text that would break a script built by pasting values together.
const std::string kTricky = "quote \" apostrophe ' backslash \\ </script> \xE2\x80\xA8 line\nbreak 泰索林 ${x} `t`";

// What the handlers saw; touched on the main thread only.
struct Seen {
  int setups = 0;
  int close_requests = 0;
  std::vector<std::string> menu_events;
  std::vector<lib::RunEvent> runs;
  bool post_ran_on_main = false;
  Json report;
  std::string title;
  std::string bar_title;
  bool state_after_activate = true;
  bool state_after_update = false;
  bool visible_after_close = true;
  bool visible_after_reopen = false;
  int windows_after_close = 0;
  bool timed_out = false;
};

GtkWindow* main_window() {
  GList* windows = gtk_application_get_windows(GTK_APPLICATION(g_application_get_default()));
  return windows ? GTK_WINDOW(windows->data) : nullptr;
}

bool check_state(GtkWindow* w) {
  GVariant* v = g_action_group_get_action_state(G_ACTION_GROUP(w), "toggle_advanced_mode");
  bool out = v != nullptr && g_variant_get_boolean(v);
  if (v) g_variant_unref(v);
  return out;
}

// Runs the steps one after another, 100 ms apart, on the main loop: close
// and show go through the X server and need the loop between them.
void run_steps(std::vector<std::function<void()>> steps) {
  auto* pending = new std::vector<std::function<void()>>(std::move(steps));
  g_timeout_add_full(G_PRIORITY_DEFAULT, 100, [](gpointer data) -> gboolean {
    auto* list = static_cast<std::vector<std::function<void()>>*>(data);
    auto step = std::move(list->front());
    list->erase(list->begin());
    step();
    return list->empty() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
  }, pending, [](gpointer data) { delete static_cast<std::vector<std::function<void()>>*>(data); });
}

void window_checks(Seen& seen, state::AppHandle& handle) {
  run_steps({
      [&] {
        GtkWindow* w = main_window();
        seen.title = gtk_window_get_title(w);
        seen.bar_title = gtk_header_bar_get_title(GTK_HEADER_BAR(gtk_window_get_titlebar(w)));
        // The user's toggle reports the item; the mark waits for the handler.
        g_action_group_activate_action(G_ACTION_GROUP(w), "toggle_advanced_mode", nullptr);
        seen.state_after_activate = check_state(w);
        handle.update_menu("Advanced (on)", true);
        seen.state_after_update = check_state(w);
        gtk_window_close(w);
      },
      [&] {
        seen.visible_after_close = gtk_widget_get_visible(GTK_WIDGET(main_window()));
        seen.windows_after_close = static_cast<int>(g_list_length(
            gtk_application_get_windows(GTK_APPLICATION(g_application_get_default()))));
        g_application_activate(g_application_get_default());  // a second start
      },
      [&] {
        GtkWindow* w = main_window();
        seen.visible_after_reopen = w != nullptr && gtk_widget_get_visible(GTK_WIDGET(w));
        g_application_quit(g_application_get_default());
      },
  });
}

// Answers the page's dialogs as a user would: Yes to a message, Save in a
// save dialog, Cancel in an open dialog.
gboolean answer_dialogs(gpointer) {
  // One dialog a tick: answering destroys it, and the list does not hold
  // references.
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    if (!gtk_widget_get_visible(w) || !GTK_IS_DIALOG(w)) continue;
    if (GTK_IS_MESSAGE_DIALOG(w)) {
      gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_YES);
      break;
    }
    if (GTK_IS_FILE_CHOOSER(w)) {
      const bool saving = gtk_file_chooser_get_action(GTK_FILE_CHOOSER(w)) == GTK_FILE_CHOOSER_ACTION_SAVE;
      gtk_dialog_response(GTK_DIALOG(w), saving ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
      break;
    }
  }
  g_list_free(toplevels);
  return G_SOURCE_CONTINUE;
}

lib::CommandTable smoke_commands(Seen& seen) {
  lib::CommandTable t;
  t["echo"] = {lib::Shape::Quick, [](lib::Call& c) -> lib::Answer {
                 auto v = c.args.req<Json>("value");
                 if (!c.args.ok()) return std::unexpected(c.args.error());
                 return OrderedJson::parse(v.dump());
               }};
  t["tick"] = {lib::Shape::Async, [&seen](lib::Call& c) -> lib::Answer {
                 auto n = c.args.req<std::int64_t>("n");
                 if (!c.args.ok()) return std::unexpected(c.args.error());
                 // From a pool thread, as job threads do.
                 c.handle->emit("tick-event", OrderedJson{{"n", n}, {"text", kTricky}});
                 c.handle->post_to_main([&seen] { seen.post_ran_on_main = g_main_context_is_owner(nullptr); });
                 return OrderedJson(n + 1);
               }};
  t["temp_dir"] = {lib::Shape::Quick, [](lib::Call& c) -> lib::Answer { return c.app.vault_root.string(); }};
  t["report"] = {lib::Shape::Quick, [&seen](lib::Call& c) -> lib::Answer {
                   seen.report = c.args.req<Json>("results");
                   window_checks(seen, *c.handle);
                   return OrderedJson(nullptr);
                 }};
  return t;
}

shell::Options smoke_options() {
  shell::Options o;
  o.app_id = "dev.dalvork.tessorin.smoke";
  o.unique = false;
  o.ephemeral = true;
  // The program's own bridge, with a test page around it.
  const auto dir = std::filesystem::path(TESSORIN_SOURCE_DIR) / "tests/tools/shell_smoke/page";
  o.assets = {{"bridge.js", shell::embedded_web_assets().at("bridge.js")},
              {"index.html", testsupport::read_file(dir / "index.html")},
              {"smoke.js", testsupport::read_file(dir / "smoke.js")}};
  return o;
}

TEST(ShellSmoke, PageCallsCommandsAndTheWindowBehaves) {
  // The file chooser keeps its settings in memory rather than in the user's dconf.
  g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
  testsupport::TempDir root;
  Seen seen;
  shell::GtkShell shell(smoke_options());
  auto handle = shell.handle();
  auto app = std::make_shared<state::AppState>(root.path(), root / "vault.db", "python3");
  lib::Dispatcher dispatcher(app, handle, smoke_commands(seen));

  lib::ShellHandlers handlers;
  handlers.setup = [&] {
    ++seen.setups;
    handle->set_window_title("Smoke title");
    handle->install_menu("Advanced", false);
  };
  handlers.menu_event = [&](const std::string& id) { seen.menu_events.push_back(id); };
  handlers.close_requested = [&] {
    ++seen.close_requests;
    handle->hide_window();
  };
  handlers.run_event = [&](lib::RunEvent e) {
    seen.runs.push_back(e);
    if (e == lib::RunEvent::Reopen) {
      handle->unminimize_window();
      handle->show_window();
      handle->focus_window();
    }
  };
  guint timeout = g_timeout_add_seconds(60, [](gpointer data) -> gboolean {
    static_cast<Seen*>(data)->timed_out = true;
    g_application_quit(g_application_get_default());
    return G_SOURCE_REMOVE;
  }, &seen);

  guint answering = g_timeout_add(100, answer_dialogs, nullptr);

  const int status = shell.run(dispatcher, handlers);
  if (!seen.timed_out) g_source_remove(timeout);
  g_source_remove(answering);

  ASSERT_FALSE(seen.timed_out) << "the page never reported; report so far: " << seen.report.dump();
  EXPECT_EQ(status, 0);
  const Json& r = seen.report;
  ASSERT_TRUE(r.is_object()) << seen.report.dump();
  EXPECT_FALSE(r.contains("failure")) << r.dump();

  // Calls, answers and events through the bridge.
  EXPECT_EQ(r["tick"], (Json{{"value", 42}}));
  EXPECT_EQ(r["event"], (Json{{"n", 41}, {"text", kTricky}}));
  EXPECT_EQ(r["removedCalls"], 0);
  EXPECT_EQ(r["echoSame"], true) << r["echo"].dump();
  EXPECT_TRUE(seen.post_ran_on_main);

  // Every failed call rejects with the program's message.
  EXPECT_EQ(r["nope"], (Json{{"error", "Command nope not found"}}));
  EXPECT_TRUE(r["badArgs"]["error"].get<std::string>().starts_with("invalid args `n` for command `tick`")) << r.dump();
  EXPECT_TRUE(r["corrupt"]["error"].get<std::string>().starts_with("invalid args for command `tick`: not valid JSON"))
      << r.dump();
  EXPECT_TRUE(r["unserializable"]["error"].get<std::string>().starts_with("invalid args for command `echo`"))
      << r.dump();
  EXPECT_TRUE(r["dialogBadOption"]["error"].get<std::string>().starts_with("invalid dialog option `multiple`"))
      << r.dump();

  // Native dialogs answer through the same channel.
  EXPECT_EQ(r["ask"], (Json{{"value", true}})) << r.dump();
  EXPECT_EQ(r["save"], (Json{{"value", (root / "out.txt").string()}})) << r.dump();
  EXPECT_EQ(r["open"], (Json{{"value", nullptr}})) << r.dump();

  // Pages come from memory under the policy.
  EXPECT_EQ(r["inlineRan"], false);
  EXPECT_EQ(r["found"], 200);
  EXPECT_EQ(r["missing"], 404);
  EXPECT_EQ(r["escape"], 404);

  // Window, menu, close and reopen.
  EXPECT_EQ(seen.setups, 1);
  EXPECT_EQ(seen.title, "Smoke title");
  EXPECT_EQ(seen.bar_title, "Smoke title");
  EXPECT_EQ(seen.menu_events, std::vector<std::string>{"toggle_advanced_mode"});
  EXPECT_FALSE(seen.state_after_activate);
  EXPECT_TRUE(seen.state_after_update);
  EXPECT_EQ(seen.close_requests, 1);
  EXPECT_FALSE(seen.visible_after_close);
  EXPECT_EQ(seen.windows_after_close, 1);
  EXPECT_TRUE(seen.visible_after_reopen);
  EXPECT_EQ(seen.runs, (std::vector<lib::RunEvent>{lib::RunEvent::Reopen, lib::RunEvent::ExitRequested,
                                                   lib::RunEvent::Exit}));
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// GTK's libraries keep no frame pointers: only the slow unwinder follows
// what they leak back to who asked, which the leak suppressions look at.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif
