// Which installed program folder an update replaces.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace updater {

struct TargetInputs {
  std::optional<std::filesystem::path> executable;  // the running program
  std::filesystem::path source_dir;                 // the checkout it was built from
  std::filesystem::path build_dir;                  // the folder it was built in
  std::optional<std::string> xdg_data_home;
  std::filesystem::path home;
};

// The running program's folder when its runtime lies beside it
// (runtime/core/schema.sql) and it sits outside the source and build trees;
// otherwise "<XDG_DATA_HOME or ~/.local/share>/tessorin/Tessorin".
std::filesystem::path choose_install_target(const TargetInputs& in);

// choose_install_target for this process.
std::filesystem::path resolve_target_app_bundle();

}  // namespace updater
