/*
 * Turns a BatchDiagnostic into a telemetry event, adds what is the same for the whole batch from
 * the context, and hands it to the spool; uploading is a separate call.
 */
#include "sidecar/batch_diagnostics.h"

#include "telemetry/event.h"
#include "telemetry/spool.h"

namespace sidecar {

void record_batch_diagnostics(const BatchJobContext& ctx, const BatchDiagnostic& note) {
  auto ev = telemetry::make_event(note.severity, note.category, note.event_name, note.error_code, note.message,
                                  note.detail);
  ev.compute_mode = ctx.compute_mode;
  ev.provider = ctx.provider;
  ev.model = ctx.model;
  ev.file_ext = note.file_ext;
  ev.page_count = note.page_count;
  ev.duration_ms = note.duration_ms;
  ev.input_tokens = note.input_tokens;
  // The switch and the security level go along with the event, so the decision to keep or drop it
  // is made there and not by the callers.
  telemetry::enqueue_diagnostic_event(ctx.telemetry_enabled, ctx.security_level, std::move(ev));
}

void flush_batch_diagnostics(const BatchJobContext& ctx) {
  telemetry::trigger_flush_async(ctx.telemetry_enabled, ctx.cn_compliance_lock);
}

}  // namespace sidecar
