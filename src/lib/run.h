// Program start-up.
#pragma once

#include "lib/desktop_shell.h"

namespace lib {

// Starts the program in its fixed order and runs `shell`'s event loop until
// the application quits; returns the process exit code.
int run(int argc, char** argv, DesktopShell& shell);

}  // namespace lib
