/*
 * Fills unset environment variables with the paths of tools found beside the program.
 */
#include "lib/bundled_tools.h"

#include <cstdlib>

namespace lib {

void export_bundled_tools(const std::filesystem::path& program_dir) {
  for (const auto& tool : kBundledTools) {
    if (std::getenv(tool.variable) != nullptr) continue;
    const std::filesystem::path beside = program_dir / tool.file;
    // With an error code, a failed lookup counts as a missing file instead of throwing.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(beside, ec)) continue;
    setenv(tool.variable, beside.c_str(), 0);
  }
}

}  // namespace lib
