// Native file, folder and message dialogs for the page (dialog.open,
// dialog.save, dialog.message of web/bridge.js). Each answers once, when the
// user closes the dialog:
//   open    {directory, multiple, filters: [{name, extensions}], title, defaultPath}
//           -> null when cancelled, a path, or an array of paths when `multiple`
//   save    {filters, title, defaultPath} -> null when cancelled, or a path
//   message {message, title, kind: "info"|"warning"|"error",
//            buttons: "ok"|"ok_cancel"|"yes_no"} -> true for OK/Yes, else false
// Arguments of the wrong type answer a message naming the key; an unknown
// dialog name answers "Dialog <name> not found".
#pragma once

#include <string>

#include "lib/dispatcher.h"
#include "util/json.h"

namespace shell {

struct ShellCore;

// Main thread.
void run_dialog(ShellCore& core, const std::string& name, const util::Json& args, lib::Reply reply);

}  // namespace shell
