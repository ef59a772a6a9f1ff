/*
 * Carries JSON between the page's script and the native side. A message enters at
 * on_script_message, handle_call checks its fields and routes it to a dialog or the dispatcher,
 * and the reply built by reply_to sends the outcome back through send_to_page. The callbacks hold
 * the core by weak pointer, so a call still waiting for its answer does not keep the core alive.
 */
#include "shell/bridge.h"

#include <webkit2/webkit2.h>

#include <cstdio>

#include "lib/dispatcher.h"
#include "shell/dialogs.h"
#include "shell/main_thread.h"
#include "shell/shell_core.h"

namespace shell {

namespace {

using Weak = std::weak_ptr<ShellCore>;

// A string property of a JS object; nullopt when absent or not a string.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  // A missing property comes back as an undefined value rather than null, so the string test is
  // what detects it.
  if (v != nullptr && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s;
    g_free(s);
  }
  if (v != nullptr) g_object_unref(v);
  return out;
}

util::OrderedJson answer_message(const std::string& id, const lib::Answer& answer) {
  util::OrderedJson m;
  m["kind"] = "answer";
  m["id"] = id;
  m["ok"] = answer.has_value();
  if (answer) {
    m["value"] = *answer;
  } else {
    m["error"] = answer.error();
  }
  return m;
}

// The reply owns a copy of the id, so it can be stored and called after handle_call has returned.
lib::Reply reply_to(const Weak& core, const std::string& id) {
  return [core, id](lib::Answer answer) { send_to_page(core, answer_message(id, answer)); };
}

void handle_call(const Weak& weak, JSCValue* message) {
  auto core = weak.lock();
  if (!core || !jsc_value_is_object(message)) return;
  auto id = string_property(message, "id");
  if (!id) {
    // Without an id there is no promise to settle.
    std::fprintf(stderr, "tessorin: bridge message without an id dropped\n");
    return;
  }
  lib::Reply reply = reply_to(weak, *id);
  auto kind = string_property(message, "kind");
  auto cmd = string_property(message, "cmd");
  if (!kind || !cmd) {
    reply(std::unexpected("invalid bridge message: `kind` and `cmd` must be strings"));
    return;
  }
  // Absent or non-string `args` arrive as nullopt; read_call_args decides what that means.
  auto read = lib::read_call_args(*cmd, string_property(message, "args"));
  if (!read) {
    reply(std::unexpected(read.error()));
    return;
  }
  util::Json args = std::move(*read);
  if (*kind == "dialog") {
    run_dialog(*core, *cmd, args, std::move(reply));
  } else if (*kind == "command") {
    // `reply` is not moved, because it is needed again when dispatch returns false. A null
    // dispatcher answers like an unknown command.
    if (core->dispatcher == nullptr || !core->dispatcher->dispatch(*cmd, args, reply)) {
      reply(std::unexpected(lib::command_not_found(*cmd)));
    }
  } else {
    reply(std::unexpected("invalid bridge message: unknown kind `" + *kind + "`"));
  }
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  // An exception must not unwind into GLib's C frames.
  try {
    handle_call(*static_cast<Weak*>(data), webkit_javascript_result_get_js_value(result));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tessorin: bridge call failed: %s\n", e.what());
  }
}

void evaluated(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  // The finish call is needed to collect the error; the script's own result is just released.
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (error != nullptr) {
    std::fprintf(stderr, "tessorin: delivering to the page failed: %s\n", error->message);
    g_error_free(error);
  }
  if (value != nullptr) g_object_unref(value);
}

}  // namespace

void attach_bridge(WebKitUserContentManager* manager, const std::shared_ptr<ShellCore>& core) {
  std::string signal = std::string("script-message-received::") + kBridgeChannel;
  // The heap-allocated weak pointer belongs to the signal closure, whose destroy function deletes
  // it.
  g_signal_connect_data(manager, signal.c_str(), G_CALLBACK(on_script_message), new Weak(core),
                        [](gpointer data, GClosure*) { delete static_cast<Weak*>(data); }, GConnectFlags(0));
  // Registered after the handler is connected, so no early message is missed.
  webkit_user_content_manager_register_script_message_handler(manager, kBridgeChannel);
}

std::string receive_script(const util::OrderedJson& message) {
  // The inner dump makes the JSON text, the outer one quotes and escapes it: {"ok":true} becomes
  // "{\"ok\":true}".
  const std::string literal = util::dump_compact(util::Json(util::dump_compact(message)));
  return "window.__tessorinBridge && window.__tessorinBridge.receive(" + literal + ");";
}

void send_to_page(const Weak& core, const util::OrderedJson& message) {
  // The script is built on the calling thread; the view is touched only inside the posted task.
  post_main([core, script = receive_script(message)] {
    auto c = core.lock();
    if (!c || c->view == nullptr) return;
    webkit_web_view_evaluate_javascript(c->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, evaluated, nullptr);
  });
}

}  // namespace shell
