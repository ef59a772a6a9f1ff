/*
 * Repairs the client entries, then uploads the spool in a loop on a detached thread. The thread
 * and the caller share ownership of the control, so either may let go of it first. stop() raises a
 * flag that the loop sees in its waits between passes, and the loop reports back through ended_.
 */
#include "lib/maintenance.h"

#include <system_error>
#include <thread>

#include "mcp/install.h"
#include "telemetry/spool.h"

namespace lib {

// As a friend of the control, this gives the loop below access to its private members.
struct MaintenanceAccess {
  // Waits up to `d`; true when the thread should end.
  static bool wait(MaintenanceControl& c, std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(c.mutex_);
    // The predicate also catches a stop requested before the wait began, which then returns at
    // once.
    return c.cv_.wait_for(l, d, [&] { return c.stop_requested_; });
  }
  static void ended(MaintenanceControl& c) {
    std::lock_guard<std::mutex> l(c.mutex_);
    c.ended_ = true;
    c.cv_.notify_all();
  }
};

void MaintenanceControl::stop() {
  std::unique_lock<std::mutex> l(mutex_);
  stop_requested_ = true;
  cv_.notify_all();
  // ended_ stays true, so a second stop() returns without waiting.
  cv_.wait(l, [&] { return ended_; });
}

namespace {

void flush_with_current_settings(state::AppState& app) {
  state::VlmSettings settings;
  try {
    settings = app.get_settings();
  } catch (const util::BrokenLock&) {
    return;  // a broken settings lock skips this pass
  }
  telemetry::flush_spool_once(settings.telemetry_enabled, settings.cn_compliance_lock);
}

void maintenance_loop(const std::shared_ptr<state::AppState>& app, MaintenanceTiming timing,
                      const std::shared_ptr<MaintenanceControl>& control) {
  mcp::heal_installed_mcp_configs_on_startup(*app);
  // A stop during the first delay means no upload at all. By default passes start after 5 s and
  // then 45 s after the previous one finished, so a slow upload shifts the later ones.
  if (!MaintenanceAccess::wait(*control, timing.first_delay)) {
    do {
      flush_with_current_settings(*app);
    } while (!MaintenanceAccess::wait(*control, timing.period));
  }
  MaintenanceAccess::ended(*control);
}

}  // namespace

std::expected<std::shared_ptr<MaintenanceControl>, std::string> start_maintenance_thread(
    std::shared_ptr<state::AppState> app, MaintenanceTiming timing) {
  auto control = std::make_shared<MaintenanceControl>();
  try {
    std::thread([app = std::move(app), timing, control] { maintenance_loop(app, timing, control); }).detach();
  } catch (const std::system_error&) {
    return std::unexpected(std::string("failed to spawn thread"));
  }
  return control;
}

}  // namespace lib
