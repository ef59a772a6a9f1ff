// The diagnostic events of a batch import: failures, content-moderation
// fallbacks and the batch summary, spooled through the diagnostics service
// (which drops them when diagnostics are off or the case is local only or
// on premises).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sidecar/batch_context.h"
#include "util/json.h"

namespace sidecar {

struct BatchDiagnostic {
  std::string severity, category, event_name, error_code, message;
  util::Json detail = util::Json::object();  // keys in ascending byte order
  std::string file_ext;
  std::optional<std::uint32_t> page_count;
  std::optional<std::uint64_t> duration_ms, input_tokens;
};

// Spools one event with the context's compute mode, provider and model,
// its telemetry switch and the case's security level. Never fails.
void record_batch_diagnostics(const BatchJobContext& ctx, const BatchDiagnostic& note);

// Starts the upload of the spool on its own thread when diagnostics are on.
void flush_batch_diagnostics(const BatchJobContext& ctx);

}  // namespace sidecar
