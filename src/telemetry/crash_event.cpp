// The crash record itself; the platform code that catches faults is in
// crash_recorder_linux.cpp.
#include <csignal>
#include <cstring>

#include "telemetry/crash_recorder.h"
#include "telemetry/sanitize.h"

namespace telemetry {

// Label, location and payload are joined before cleaning, so the 1000 limit covers them together
// and not the payload alone.
TelemetryEvent make_crash_event(std::string_view location, std::optional<std::string_view> payload,
                                std::string_view thread_name) {
  std::string message = std::string(kCrashLabel) + " at " + std::string(location) + ": " +
                        std::string(payload.value_or(kUnknownPayload));
  util::Json detail = {{"location", sanitize_log_text(location, 240)}, {"thread", std::string(thread_name)}};
  TelemetryEvent e = make_event("fatal", "crash", std::string(kCrashEventName), std::string(kCrashErrorCode),
                                message, std::move(detail));
  // make_event stored the raw text, so the cleaned one must replace it before the event is
  // returned.
  e.message = sanitize_log_text(message, 1000);
  return e;
}

namespace {

// Returns string literals, so a signal handler can call it without allocating.
const char* signal_name(int signo) {
  switch (signo) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "SIGNAL";
  }
}

// Appends to a fixed buffer; remembers when it ran out of room.
struct FixedWriter {
  char* out;
  std::size_t cap;
  std::size_t len = 0;
  bool overflow = false;
  void put(char c) {
    // One byte stays reserved for the NUL: with cap 8, at most 7 characters go in. Once full, len
    // stops growing and further characters are dropped.
    if (len + 1 >= cap) overflow = true;
    else out[len++] = c;
  }
  void add(const char* s) {
    while (*s) put(*s++);
  }
  void add_safe(const char* s) {
    for (; *s; ++s) {
      unsigned char c = static_cast<unsigned char>(*s);
      put(c < 0x20 || c > 0x7e || c == '"' || c == '\\' ? '?' : *s);
    }
  }
};

}  // namespace

std::size_t format_signal_crash_line(int signo, const char* thread_name, const char* timestamp, char* out,
                                     std::size_t cap) {
  if (cap == 0) return 0;
  FixedWriter w{out, cap};
  const char* name = signal_name(signo);
  // The keys are spelled out by hand in the order of TelemetryEvent::to_json; a field added there
  // must be added here as well.
  w.add(R"({"severity":"fatal","category":"crash","event_name":")");
  w.add(kCrashEventName.data());
  w.add(R"(","error_code":")");
  w.add(kCrashErrorCode.data());
  w.add(R"(","compute_mode":"","provider":"","model":"","file_ext":"","page_count":null,)"
        R"("duration_ms":null,"input_tokens":null,"output_tokens":null,"message":")");
  w.add(kCrashLabel.data());
  w.add(" at <signal ");
  w.add(name);
  w.add(">: ");
  w.add(kUnknownPayload.data());
  w.add(R"(","detail_json":{"location":"<signal )");
  w.add(name);
  w.add(R"(>","thread":")");
  w.add_safe(thread_name);
  w.add(R"("},"client_ts":")");
  w.add_safe(timestamp);
  w.add(R"("})");
  out[w.len] = '\0';
  // A cut line would be broken JSON; write_crash_line skips a length of 0.
  return w.overflow ? 0 : w.len;
}

}  // namespace telemetry
