/*
 * Builds diagnostic events, turns them into single JSON lines and reads the front end's failure
 * report. make_event fills the texts it is given and stamps the time; to_line then serialises the
 * record through to_json. All timestamps come from format_utc_iso, which uses plain arithmetic on
 * a caller's buffer, so the crash signal handler shares it with the ordinary path.
 */
#include "telemetry/event.h"

#include <chrono>

#include "util/text.h"

namespace telemetry {

namespace {

// An absent counter becomes null, which keeps it distinct from a measured 0.
util::OrderedJson opt_number(const auto& v) { return v ? util::OrderedJson(*v) : util::OrderedJson(nullptr); }

// Fills from the right, so 7 at width 2 gives "07"; digits beyond the width are lost. The value
// must not be negative, and no NUL is written.
void put_digits(char* out, std::int64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

util::OrderedJson TelemetryEvent::to_json() const {
  return util::OrderedJson{
      {"severity", severity},
      {"category", category},
      {"event_name", event_name},
      {"error_code", error_code},
      {"compute_mode", compute_mode},
      {"provider", provider},
      {"model", model},
      {"file_ext", file_ext},
      {"page_count", opt_number(page_count)},
      {"duration_ms", opt_number(duration_ms)},
      {"input_tokens", opt_number(input_tokens)},
      {"output_tokens", opt_number(output_tokens)},
      {"message", message},
      // Detail keeps the sorted key order of a free map.
      {"detail_json", util::OrderedJson::parse(util::dump_compact(detail_json))},
      {"client_ts", client_ts},
  };
}

std::string TelemetryEvent::to_line() const { return util::dump_compact(to_json()); }

TelemetryEvent make_event(std::string severity, std::string category, std::string event_name, std::string error_code,
                          std::string message, util::Json detail) {
  TelemetryEvent e;
  e.severity = std::move(severity);
  e.category = std::move(category);
  e.event_name = std::move(event_name);
  e.error_code = std::move(error_code);
  e.message = std::move(message);
  e.detail_json = std::move(detail);
  e.client_ts = utc_iso_now();
  return e;
}

void format_utc_iso(std::int64_t unix_seconds, char (&out)[21]) {
  // A negative count would leave negative remainders, and put_digits would then write characters
  // below '0'.
  if (unix_seconds < 0) unix_seconds = 0;
  std::int64_t days = unix_seconds / 86400;
  std::int64_t secs = unix_seconds % 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
  std::int64_t z = days + 719468;
  // Years are counted from 1 March, which puts the leap day last, in eras of 400 years or 146097
  // days. For day 11016, z is 730484, era 4 and doe 146096, giving yoe 399 and doy 365.
  std::int64_t era = z / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months run from March as 0 to February as 11. Continuing the example, doy 365 gives mp 11, day
  // 29 and month 2.
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next calendar year: 399 + 1600 + 1 is 2000, so the example
  // is 2000-02-29.
  std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  put_digits(out, year % 10000, 4);
  out[4] = '-';
  put_digits(out + 5, month, 2);
  out[7] = '-';
  put_digits(out + 8, day, 2);
  out[10] = 'T';
  put_digits(out + 11, secs / 3600, 2);
  out[13] = ':';
  put_digits(out + 14, secs % 3600 / 60, 2);
  out[16] = ':';
  put_digits(out + 17, secs % 60, 2);
  out[19] = 'Z';
  out[20] = '\0';
}

std::string utc_iso_from_unix(std::int64_t unix_seconds) {
  char buf[21];
  format_utc_iso(unix_seconds, buf);
  // The length of 20 leaves out the NUL.
  return std::string(buf, 20);
}

std::string utc_iso_now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return utc_iso_from_unix(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

std::string normalize_file_ext(std::string_view ext) {
  std::string t = util::trim(ext);
  std::string_view v = t;
  while (!v.empty() && v.front() == '.') v.remove_prefix(1);
  std::string out;
  for (char c : util::ascii_lower(v)) {
    // The limit counts kept characters, not those skipped: " .Tar.GZ" gives "targz".
    if (out.size() >= 10) break;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

void read_record(util::RecordReader& r, FrontendLogPayload& p) {
  r.optional("case_id", p.case_id);
  r.required("severity", p.severity);
  r.required("category", p.category);
  r.required("event_name", p.event_name);
  r.optional("error_code", p.error_code);
  r.required("message", p.message);
  r.optional("detail_json", p.detail_json);
}

}  // namespace telemetry
