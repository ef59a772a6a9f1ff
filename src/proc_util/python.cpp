/*
 * Builds interpreter commands that use UTF-8 and turns paths into display text.
 */
#include "proc_util/python.h"

#include "util/text.h"

namespace proc_util {

Command python_command(const std::filesystem::path& interpreter) {
  Command cmd(interpreter.string());
  cmd.env("PYTHONUTF8", "1");
  cmd.env("PYTHONIOENCODING", "utf-8");
  return cmd;
}

std::string clean_display_path(const std::filesystem::path& path) {
  std::string text = util::from_utf8_lossy(path.native());
  constexpr std::string_view kUnc = R"(\\?\UNC\)";
  constexpr std::string_view kVerbatim = R"(\\?\)";
  // The longer prefix must be tested first, since it also starts with the shorter one:
  // `\\?\UNC\srv\a` becomes `\\srv\a`, not `UNC\srv\a`.
  if (text.starts_with(kUnc)) return R"(\\)" + text.substr(kUnc.size());
  if (text.starts_with(kVerbatim)) return text.substr(kVerbatim.size());
  return text;
}

}  // namespace proc_util
