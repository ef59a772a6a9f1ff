// The per-user service manager behind the local MCP HTTP service: systemd's
// user manager, run as `systemctl --user`. Tests put a recording control in
// its place.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace mcp {

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // A user manager runs and loads units from this process's unit folder
  // (the folder of macos_launch_agent_plist_path()).
  virtual bool available() = 0;
  // Runs `systemctl --user` with `args`; true when it ended with status 0
  // within 10 seconds (else it is killed and reaped).
  virtual bool run(const std::vector<std::string>& args) = 0;
};

// The real control, running `program` (a path, or a name looked up in PATH).
// It counts as available only when `program --user show-environment`
// succeeds and the manager's configuration folder ($XDG_CONFIG_HOME when
// absolute, else $HOME/.config of its environment) is this process's: a
// manager that looks elsewhere could never load the unit written here.
std::shared_ptr<ServiceControl> systemd_service_control(std::string program = "systemctl");

// The control in use; the real one unless a test replaced it.
std::shared_ptr<ServiceControl> service_control();
// Replaces the control; nullptr puts the real one back.
void set_service_control(std::shared_ptr<ServiceControl> control);

}  // namespace mcp
