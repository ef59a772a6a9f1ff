// The crash recorder: when the program hits an unrecoverable internal fault
// on any thread, one crash event is written into the diagnostics spool
// before the fault takes its usual course. Crash records are written even
// while diagnostics are switched off; the upload still honours the switch.
//
// On Linux the faults are: an exception that leaves a thread or otherwise
// ends in std::terminate (the terminate handler), fail_fast below, and the
// fatal signals SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT. Signal handlers
// write the record with async-signal-safe calls only. Each then hands over to
// what was installed before, so the usual report and end still happen.
#pragma once

#include <cstddef>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "telemetry/event.h"

namespace telemetry {

inline constexpr std::string_view kCrashEventName = "internal_fault";
inline constexpr std::string_view kCrashErrorCode = "INTERNAL_FAULT";
inline constexpr std::string_view kCrashLabel = "internal fault";
inline constexpr std::string_view kUnknownPayload = "unknown panic payload";

// The crash event: severity "fatal", category "crash", the message
// "<label> at <location>: <payload>" cleaned to 1000 characters, and the
// detail {location (cleaned to 240), thread}. A missing payload reads as
// "unknown panic payload".
TelemetryEvent make_crash_event(std::string_view location, std::optional<std::string_view> payload,
                                std::string_view thread_name);

// Installs the recorder (once; later calls do nothing). It remembers the
// spool path of the current per-user folder and the handlers in place
// before it, and calls them after recording.
void install_panic_hook();

// Records a crash whose location is the caller's source position, without
// ending anything: for a fault that the caller turns into its own exit. Does
// nothing unless the recorder is installed; a thread records at most once.
void record_internal_fault(std::string_view message,
                           std::source_location where = std::source_location::current());

// An internal assertion that failed: records a crash whose location is the
// caller's source position (when the recorder is installed), prints the
// message to standard error and aborts the process.
[[noreturn]] void fail_fast(std::string_view message,
                            std::source_location where = std::source_location::current());

// The spool line that a fatal signal records, written into `out` (NUL
// terminated) without allocating: what make_crash_event gives for the
// location "<signal NAME>" and no payload. `thread_name` and `timestamp`
// are copied as they are, characters outside printable ASCII and the JSON
// specials becoming "?". Returns the length, 0 when `cap` is too small.
std::size_t format_signal_crash_line(int signo, const char* thread_name, const char* timestamp, char* out,
                                     std::size_t cap);

}  // namespace telemetry
