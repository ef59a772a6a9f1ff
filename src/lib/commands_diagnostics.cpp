// The front end's own failure reports: recorded as diagnostic events and
// uploaded at once in the background.
#include "db/case_switches.h"
#include "lib/commands.h"
#include "telemetry/event.h"
#include "telemetry/spool.h"
#include "util/text.h"

namespace lib {
namespace {

// Records the report unless the diagnostics rules drop it, then starts an
// upload. Nothing of it can fail the command.
void report_client_log(state::AppState& app, const telemetry::FrontendLogPayload& p) {
  const state::VlmSettings settings = app.get_settings();
  std::optional<std::string> level;
  if (p.case_id && !util::trim(*p.case_id).empty())
    level = db::get_case_security_level_opt(app.get_db_path(), *p.case_id);
  telemetry::TelemetryEvent event =
      telemetry::make_event(p.severity, p.category, p.event_name, p.error_code.value_or(""), p.message,
                            p.detail_json.value_or(util::Json::object()));
  telemetry::enqueue_diagnostic_event(settings.telemetry_enabled, level, std::move(event));
  telemetry::trigger_flush_async(settings.telemetry_enabled, settings.cn_compliance_lock);
}

}  // namespace

void register_diagnostics_commands(CommandTable& t) {
  t["report_client_log"] = {Shape::Quick, [](Call& c) -> Answer {
    auto payload = c.args.req<telemetry::FrontendLogPayload>("payload");
    if (!c.args.ok()) return std::unexpected(c.args.error());
    report_client_log(c.app, payload);
    return nullptr;
  }};
}

}  // namespace lib
