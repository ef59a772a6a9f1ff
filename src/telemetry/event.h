// Diagnostic events: the record written as one line of the diagnostics
// spool, how one is made, and the front end's own failure report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace telemetry {

struct TelemetryEvent {
  std::string severity;
  std::string category;
  std::string event_name;
  std::string error_code;
  std::string compute_mode;
  std::string provider;
  std::string model;
  std::string file_ext;
  std::optional<std::uint32_t> page_count;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::string message;
  util::Json detail_json;
  std::string client_ts;

  // The record in its field order; absent counters are null.
  util::OrderedJson to_json() const;
  // The compact one-line form stored in the spool.
  std::string to_line() const;
};

// An event with the given texts and detail, the other texts empty, the
// counters absent and `client_ts` the current time. Cannot fail.
TelemetryEvent make_event(std::string severity, std::string category, std::string event_name, std::string error_code,
                          std::string message, util::Json detail);

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ"; a clock before 1970 reads
// as the epoch.
std::string utc_iso_now();

// The same form for whole seconds since the epoch (negative counts as 0).
// Writes exactly 20 characters and a terminating NUL into `out`; allocates
// nothing and calls nothing, so a signal handler may use it.
void format_utc_iso(std::int64_t unix_seconds, char (&out)[21]);
std::string utc_iso_from_unix(std::int64_t unix_seconds);

// Extension as recorded: white space trimmed, leading dots removed, lower
// case, ASCII letters and digits only, at most 10 of them.
std::string normalize_file_ext(std::string_view ext);

// What the front end sends with `report_client_log`.
struct FrontendLogPayload {
  std::optional<std::string> case_id;
  std::string severity;
  std::string category;
  std::string event_name;
  std::optional<std::string> error_code;
  std::string message;
  std::optional<util::Json> detail_json;
};
void read_record(util::RecordReader& r, FrontendLogPayload& p);

}  // namespace telemetry
