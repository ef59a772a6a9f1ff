/*
 * Assembles the status answer from the service's state, the machine's LAN address and the tail of
 * the audit log. The payload builder derives the addresses first, then the client snippets from
 * whichever address is to be shared, and last reads the log. Log text passes from a bounded tail
 * read through a line-by-line parse to a short, reversed list. A missing log or an unknown LAN
 * address only leaves its part of the answer empty, and nothing is kept between calls.
 */
#include "mcp/http_status.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "util/text.h"

namespace mcp {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kAuditTailBytes = 1u << 20;
constexpr std::size_t kRecentEntries = 30;

std::string tail_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size <= 0) return {};
  // A file of 1,048,676 bytes is read from offset 100, while one of up to 1,048,576 bytes is read
  // whole.
  const std::streamoff start = size > static_cast<std::streamoff>(kAuditTailBytes)
                                   ? size - static_cast<std::streamoff>(kAuditTailBytes) : 0;
  in.seekg(start);
  std::string text(static_cast<std::size_t>(size - start), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // The file may have shrunk since it was measured, so the text is cut to the bytes really read;
  // otherwise it would end in zero bytes.
  text.resize(static_cast<std::size_t>(in.gcount()));
  // Starting inside the file usually means starting inside a line, so all up to the first line
  // feed is dropped. If there is none, the whole piece belongs to one unfinished line and nothing
  // is kept. A file read from its start keeps its first line.
  if (start > 0) {
    const auto nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  return text;
}

// Connecting a UDP socket makes the kernel choose a route and with it a local address, which
// getsockname then reads. The caller keeps ownership of the descriptor and closes it.
std::optional<std::string> lan_address_toward(int fd, const char* target) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  if (::inet_pton(AF_INET, target, &to.sin_addr) != 1) return std::nullopt;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return std::nullopt;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.ss_family != AF_INET)
    return std::nullopt;
  const auto& a = reinterpret_cast<const sockaddr_in&>(local);
  const std::uint32_t host = ntohl(a.sin_addr.s_addr);
  if ((host >> 24) == 127 || host == 0) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

std::string share_json(const std::string& type, const std::string& url, const std::string& token) {
  // The doubled braces matter: the JSON library turns a list into an object only if each element
  // is a pair starting with a string, so a single pair needs its own outer braces.
  util::OrderedJson entry{{"headers", {{"Authorization", "Bearer " + token}}}, {"type", type}, {"url", url}};
  util::OrderedJson root{{"mcpServers", {{"tessorin", entry}}}};
  std::string text = util::dump_pretty(root);
  // The closing line feed of the indented form is dropped, so the snippet can be pasted without an
  // extra line.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

// The keys must match those written by to_json below. A missing required field rejects the entire
// line, while the three optional ones may be absent.
void read_record(util::RecordReader& r, McpAuditLogEntry& e) {
  r.required("ts", e.ts);
  r.required("client_ip", e.client_ip);
  r.required("method", e.method);
  r.optional("tool_name", e.tool_name);
  r.optional("case_id", e.case_id);
  r.required("ok", e.ok);
  r.required("status_code", e.status_code);
  r.required("elapsed_ms", e.elapsed_ms);
  r.optional("note", e.note);
}

// Absent optional fields are written as null rather than left out, so readers of the answer find
// the same keys in each entry.
util::OrderedJson to_json(const McpAuditLogEntry& e) {
  return {{"ts", e.ts},       {"client_ip", e.client_ip},     {"method", e.method},
          {"tool_name", util::or_null(e.tool_name)},          {"case_id", util::or_null(e.case_id)},
          {"ok", e.ok},       {"status_code", e.status_code}, {"elapsed_ms", e.elapsed_ms},
          {"note", util::or_null(e.note)}};
}

// The token appears in its own field and also inside both share snippets and the command, so the
// whole record must be handled as a secret.
util::OrderedJson to_json(const McpHttpStatus& s) {
  util::OrderedJson logs = util::OrderedJson::array();
  for (const auto& e : s.recent_logs) logs.push_back(to_json(e));
  return {{"running", s.running},
          {"port", s.port},
          {"allow_lan", s.allow_lan},
          {"token", s.token},
          {"local_url", s.local_url},
          {"lan_ip", util::or_null(s.lan_ip)},
          {"lan_url", util::or_null(s.lan_url)},
          {"sse_local_url", s.sse_local_url},
          {"sse_lan_url", util::or_null(s.sse_lan_url)},
          {"share_mcp_json", s.share_mcp_json},
          {"share_sse_json", s.share_sse_json},
          {"claude_http_cmd", s.claude_http_cmd},
          {"recent_logs", logs}};
}

fs::path mcp_audit_log_path(const fs::path& data_root) { return data_root / "out" / "vault" / "mcp_audit.jsonl"; }

std::optional<McpAuditLogEntry> parse_audit_line(std::string_view line) {
  if (!util::is_valid_utf8(line)) return std::nullopt;
  const std::string text = util::trim(line);
  if (text.empty()) return std::nullopt;
  auto v = util::parse_json_strict(text);
  if (!v || !v->is_object()) return std::nullopt;
  auto e = util::read_record_from<McpAuditLogEntry>(*v);
  if (!e) return std::nullopt;
  return *e;
}

std::vector<McpAuditLogEntry> read_recent_audit_logs(const fs::path& path) {
  const std::string text = tail_of(path);
  std::vector<McpAuditLogEntry> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // A last line without a line feed is still tried. If the server was only halfway through
    // writing it, it fails to parse and is skipped.
    if (nl == std::string::npos) nl = text.size();
    std::string_view line(text.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto e = parse_audit_line(line)) entries.push_back(std::move(*e));
    start = nl + 1;
  }
  // The cut comes after parsing, so invalid lines do not use up places. With 40 valid entries the
  // first 10 are erased, and the remaining 30 are then turned round, as the log is expected to
  // grow at its end.
  if (entries.size() > kRecentEntries) entries.erase(entries.begin(), entries.end() - kRecentEntries);
  std::reverse(entries.begin(), entries.end());
  return entries;
}

std::optional<std::string> discover_lan_ipv4() {
  for (const char* target : {"192.0.2.1", "10.255.255.255", "1.1.1.1"}) {
    // Each target gets a fresh socket, so a failed or rejected attempt leaves no connection state
    // for the next. The descriptor is closed before the result is looked at, which covers both
    // outcomes.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    auto found = lan_address_toward(fd, target);
    ::close(fd);
    if (found) return found;
  }
  return std::nullopt;
}

McpHttpStatus build_http_status_payload(bool running, std::uint16_t port, bool allow_lan, const std::string& token,
                                        const fs::path& audit_log, const std::optional<std::string>& lan_ip) {
  McpHttpStatus s;
  const std::string p = std::to_string(port);
  s.local_url = "http://127.0.0.1:" + p + "/mcp";
  s.sse_local_url = "http://127.0.0.1:" + p + "/sse";
  s.lan_ip = lan_ip;
  // The LAN addresses are filled in whenever an address is known, even with the LAN switch off.
  if (lan_ip) {
    s.lan_url = "http://" + *lan_ip + ":" + p + "/mcp";
    s.sse_lan_url = "http://" + *lan_ip + ":" + p + "/sse";
  }
  // Sharing needs both the switch and an address, which also guarantees that the optionals
  // dereferenced below are set. With the switch on but no address found, the snippets fall back to
  // 127.0.0.1.
  const bool share_lan = allow_lan && lan_ip.has_value();
  const std::string& mcp_url = share_lan ? *s.lan_url : s.local_url;
  const std::string& sse_url = share_lan ? *s.sse_lan_url : s.sse_local_url;
  s.share_mcp_json = share_json("http", mcp_url, token);
  s.share_sse_json = share_json("sse", sse_url, token);
  s.claude_http_cmd = "claude mcp add --transport http tessorin \"" + mcp_url + "\" --header \"Authorization: Bearer " +
                      token + "\"";
  s.recent_logs = read_recent_audit_logs(audit_log);
  s.running = running;
  s.port = port;
  s.allow_lan = allow_lan;
  s.token = token;
  return s;
}

// This form looks up the LAN address anew on each call, so a status follows a change of network.
McpHttpStatus build_http_status_payload(bool running, std::uint16_t port, bool allow_lan, const std::string& token,
                                        const fs::path& audit_log) {
  return build_http_status_payload(running, port, allow_lan, token, audit_log, discover_lan_ipv4());
}

}  // namespace mcp
