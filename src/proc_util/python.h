// The engine interpreter command and display paths.
#pragma once

#include <filesystem>
#include <string>

#include "proc_util/process.h"

namespace proc_util {

// A command for the engine interpreter with PYTHONUTF8=1 and
// PYTHONIOENCODING=utf-8 added to this process's environment. Nothing else is
// set: the caller adds arguments, the working folder and the streams.
Command python_command(const std::filesystem::path& interpreter);

// The text shown for a path: invalid UTF-8 becomes U+FFFD, and the Windows
// verbatim prefixes `\\?\UNC\` (to `\\`) and `\\?\` are dropped.
std::string clean_display_path(const std::filesystem::path& path);

}  // namespace proc_util
