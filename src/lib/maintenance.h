// The maintenance thread: one background thread for the life of the
// process that repairs the MCP client entries once and then uploads the
// diagnostics spool at a fixed pace.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "state/app_state.h"

namespace lib {

struct MaintenanceTiming {
  std::chrono::milliseconds first_delay{5000};
  std::chrono::milliseconds period{45000};
};

// Lets a test end the thread; the program never does (it ends with the process).
class MaintenanceControl {
 public:
  // Asks the thread to end and waits until it has (a running upload finishes first).
  void stop();

 private:
  friend struct MaintenanceAccess;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_requested_ = false;
  bool ended_ = false;
};

// Starts the detached thread: repair the installed MCP client entries once
// (mcp::heal_installed_mcp_configs_on_startup), wait `first_delay`, then
// forever copy the settings and call telemetry::flush_spool_once with their
// telemetry_enabled and cn_compliance_lock, then wait `period`. The flags
// are read afresh on every pass. Fails with "failed to spawn thread" when
// the system refuses the thread.
std::expected<std::shared_ptr<MaintenanceControl>, std::string> start_maintenance_thread(
    std::shared_ptr<state::AppState> app, MaintenanceTiming timing = {});

}  // namespace lib
