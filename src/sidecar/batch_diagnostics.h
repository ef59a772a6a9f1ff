// The diagnostic notes of a batch import: failures, content-moderation
// fallbacks and the batch summary. The diagnostics spool is not in this
// program yet; until it is, these calls build the note and drop it. When it
// arrives, `record_batch_diagnostics` becomes make_event + the fields below
// + enqueue (with the context's telemetry_enabled and security level), and
// `flush_batch_diagnostics` the asynchronous upload of the spool.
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

// Hands one note (with the context's compute mode, provider and model) to
// the diagnostics spool. Never fails.
void record_batch_diagnostics(const BatchJobContext& ctx, const BatchDiagnostic& note);

// Starts the upload of the spooled notes when diagnostics are enabled.
void flush_batch_diagnostics(const BatchJobContext& ctx);

}  // namespace sidecar
