// The diagnostics spool: events are appended as JSON lines to a file in the
// per-user folder (newest 200 kept) and uploaded later in batches of 25, so
// that nothing waits for the network and nothing is lost while offline.
//
// Nothing here reports a failure: a file or network problem ends the
// operation quietly and the events stay for the next upload.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/event.h"

namespace telemetry {

inline constexpr std::size_t kSpoolMaxLines = 200;
inline constexpr std::size_t kUploadBatch = 25;
inline constexpr std::string_view kTelemetryPath = "/v1/telemetry/batch";

// `telemetry_spool.jsonl` in the per-user folder.
std::filesystem::path spool_path();

// Records the event or drops it: dropped when diagnostics are off or when
// the case's security level (trimmed, any case) is "local_only" or
// "on_premise". Otherwise the message and detail are cleaned, an empty
// `client_ts` is set, `file_ext` is normalised and the event is appended.
void enqueue_diagnostic_event(bool telemetry_enabled, const std::optional<std::string>& security_level,
                              TelemetryEvent event);

// Appends the event's line to the file at `path` (folder created when
// missing) under the spool lock, keeping the newest 200 non-blank lines.
void append_to_spool_path(const std::filesystem::path& path, const TelemetryEvent& event);

// The non-blank lines of the file at `path`, trimmed, oldest first, read under
// the spool lock; empty when the file cannot be read.
std::vector<std::string> read_spool_lines(const std::filesystem::path& path);

// With diagnostics on: uploads the oldest 25 events of the spool in one
// request to the service chosen with `force_domestic` and, once the service
// accepts them (2xx), removes exactly those lines. A batch none of whose
// lines is JSON is removed without an upload; the rest of the spool stays.
void flush_spool_once(bool telemetry_enabled, bool force_domestic);

// With diagnostics on, runs flush_spool_once on a detached thread and returns
// at once; a thread that cannot be started skips this upload.
void trigger_flush_async(bool telemetry_enabled, bool force_domestic);

}  // namespace telemetry
