// The page bridge: calls from web/bridge.js arrive through the WebKit script
// message channel "tessorin"; answers and events go back by evaluating a
// script that hands one JSON message to the page's bridge.
//
// A call is a JavaScript object {id, kind, cmd, args}: `id` a string chosen
// by the page, `kind` "command" or "dialog", `args` the JSON text of the
// arguments. Every call with an id gets exactly one answer
// {kind: "answer", id, ok, value | error}; an unknown command name answers
// lib::command_not_found(name), arguments that are not strict JSON answer a
// message saying so. Events are {kind: "event", event, payload}.
#pragma once

#include <memory>
#include <string>

#include "util/json.h"

typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace shell {

struct ShellCore;

inline constexpr const char* kBridgeChannel = "tessorin";

// Routes the channel of `manager` to the core's dispatcher and dialogs.
void attach_bridge(WebKitUserContentManager* manager, const std::shared_ptr<ShellCore>& core);

// Delivers `message` to the page later on the main thread. Any thread.
// Dropped when the window is gone or the page has no bridge loaded. The
// message is written out at once: when that fails (memory ran out) the
// exception reaches the caller, never the main loop.
void send_to_page(const std::weak_ptr<ShellCore>& core, const util::OrderedJson& message);

// The script that hands `message` to the page's bridge. The message travels
// as one JSON string literal that the page parses, so no value can end the
// literal or the call early.
std::string receive_script(const util::OrderedJson& message);

}  // namespace shell
