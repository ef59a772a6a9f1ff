// Program start-up.
#pragma once

#include "lib/desktop_shell.h"

namespace lib {

// Starts the program in its fixed order and runs `shell`'s event loop until
// the application quits; returns the process exit code.
int run(int argc, char** argv, DesktopShell& shell);

// Ends the process with `code` once run() has returned: standard streams are
// flushed, static objects and exit handlers are left alone. The maintenance
// thread and detached uploads are never joined; tearing globals (and the
// crypto library's state) down under them would crash them on the way out.
[[noreturn]] void end_process(int code);

}  // namespace lib
