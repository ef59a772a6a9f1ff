#include "telemetry/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "auth/account_state.h"
#include "auth/constants.h"
#include "auth/device.h"
#include "net/http_client.h"
#include "telemetry/sanitize.h"
#include "telemetry/spool_lock.h"
#include "util/secret_mask.h"
#include "util/text.h"

namespace telemetry {

namespace fs = std::filesystem;

namespace {

// Reads the file's non-blank lines, trimmed; nothing when it cannot be read.
std::optional<std::vector<std::string>> read_lines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    std::string t = util::trim(line);  // also drops a carriage return
    if (!t.empty()) lines.push_back(std::move(t));
  }
  if (in.bad()) return std::nullopt;
  return lines;
}

// Creates or truncates the file, owner-only whatever the umask, and writes
// each line with a line feed; failures are ignored.
void write_lines(const fs::path& path, const std::vector<std::string>& lines) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  std::string text;
  for (const auto& l : lines) text.append(l).push_back('\n');
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Removes, by value, every key and token the application holds from the
// event's texts; the account's tokens are read afresh so that a session
// started by an earlier run is known too.
void mask_held_secrets(TelemetryEvent& e) {
  (void)auth::load_persisted_state();  // holds the account's tokens
  const std::vector<std::string> held = util::held_secrets();
  for (std::string* text : {&e.severity, &e.category, &e.event_name, &e.error_code, &e.compute_mode, &e.provider,
                            &e.model, &e.file_ext, &e.message})
    *text = util::mask_secrets(*text, held);
}

// Under the spool lock: removes every line equal to a line of `batch`;
// deletes the file when nothing is left.
void remove_batch(const fs::path& path, const std::vector<std::string>& batch) {
  std::lock_guard<SpoolLock> guard(spool_lock());
  auto lines = read_lines(path);
  if (!lines) return;
  const std::set<std::string> gone(batch.begin(), batch.end());
  std::vector<std::string> kept;
  for (auto& l : *lines)
    if (!gone.contains(l)) kept.push_back(std::move(l));
  std::error_code ec;
  if (kept.empty()) fs::remove(path, ec);
  else write_lines(path, kept);
}

std::optional<std::vector<std::string>> take_batch(const fs::path& path) {
  std::lock_guard<SpoolLock> guard(spool_lock());
  auto lines = read_lines(path);
  if (!lines) return std::nullopt;
  if (lines->size() > kUploadBatch) lines->resize(kUploadBatch);
  return lines;
}

std::string trim_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Sends the events; true only when the service accepted them (2xx).
bool upload(const util::Json& events, bool force_domestic) {
  auth::TelemetryContext ctx = auth::get_telemetry_context(force_domestic);
  net::ClientOptions options;
  options.user_agent = auth::user_agent();
  options.connect_timeout = std::chrono::milliseconds(5000);
  options.request_timeout = std::chrono::milliseconds(8000);
  options.proxy = net::ProxyMode::System;
  options.http1_only = true;
  auto client = net::HttpClient::create(options);
  if (!client) return false;

  util::Json body = {{"app_version", std::string(auth::kAppVersion)},
                     {"device_fingerprint_hash", ctx.device_fingerprint_hash},
                     {"events", events},
                     {"os_platform", std::string(auth::kPlatformTag)},
                     {"os_version", std::string(auth::kPlatform)}};
  net::Request req;
  req.method = "POST";
  req.url = trim_trailing_slashes(ctx.base_url) + std::string(kTelemetryPath);
  req.headers.emplace_back("Content-Type", "application/json");
  if (ctx.access_token && !util::trim(*ctx.access_token).empty())
    req.headers.emplace_back("Authorization", "Bearer " + *ctx.access_token);
  req.body = util::dump_compact(body);
  auto reply = (*client)->send(req);
  return reply && reply->status >= 200 && reply->status <= 299;
}

}  // namespace

fs::path spool_path() { return auth::ts_home_dir() / "telemetry_spool.jsonl"; }

std::vector<std::string> read_spool_lines(const fs::path& path) {
  std::lock_guard<SpoolLock> guard(spool_lock());
  return read_lines(path).value_or(std::vector<std::string>{});
}

void append_to_spool_path(const fs::path& path, const TelemetryEvent& event) {
  std::lock_guard<SpoolLock> guard(spool_lock());
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::string line = event.to_line();
  std::vector<std::string> lines = read_lines(path).value_or(std::vector<std::string>{});
  lines.push_back(std::move(line));
  if (lines.size() > kSpoolMaxLines) lines.erase(lines.begin(), lines.end() - kSpoolMaxLines);
  write_lines(path, lines);
}

void enqueue_diagnostic_event(bool telemetry_enabled, const std::optional<std::string>& security_level,
                              TelemetryEvent event) {
  if (!telemetry_enabled) return;
  if (security_level) {
    std::string level = util::ascii_lower(util::trim(*security_level));
    if (level == "local_only" || level == "on_premise") return;
  }
  try {
    mask_held_secrets(event);
    event.message = sanitize_log_text(event.message, 1000);
    event.detail_json = sanitize_json_value(event.detail_json);
    if (event.client_ts.empty()) event.client_ts = utc_iso_now();
    event.file_ext = normalize_file_ext(event.file_ext);
    append_to_spool_path(spool_path(), event);
  } catch (...) {
    // Recording never fails its caller.
  }
}

namespace {

void flush_spool(bool force_domestic) {
  const fs::path path = spool_path();
  auto batch = take_batch(path);
  if (!batch || batch->empty()) return;

  util::Json events = util::Json::array();
  for (const auto& line : *batch)
    if (auto v = util::parse_json_strict(line)) events.push_back(std::move(*v));
  // A batch with nothing readable can never be sent: drop it, and only it.
  if (events.empty()) {
    remove_batch(path, *batch);
    return;
  }
  if (upload(events, force_domestic)) remove_batch(path, *batch);
}

}  // namespace

void flush_spool_once(bool telemetry_enabled, bool force_domestic) {
  if (!telemetry_enabled) return;
  try {
    flush_spool(force_domestic);
  } catch (...) {
    // Whatever went wrong, the events stay for the next upload.
  }
}

void trigger_flush_async(bool telemetry_enabled, bool force_domestic) {
  if (!telemetry_enabled) return;
  try {
    std::thread([telemetry_enabled, force_domestic] { flush_spool_once(telemetry_enabled, force_domestic); }).detach();
  } catch (const std::system_error&) {
    // The maintenance thread uploads later.
  }
}

}  // namespace telemetry
