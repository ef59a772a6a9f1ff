// The health probe of the local MCP HTTP service: a JSON-RPC ping over a
// fresh connection, answered 200 with a JSON-RPC result.
#include "mcp/http_service.h"
#include "mcp/loopback.h"
#include "util/text.h"

namespace mcp {

namespace {

constexpr auto kConnectTimeout = std::chrono::milliseconds(180);
constexpr auto kReadTimeout = std::chrono::milliseconds(450);
constexpr auto kWriteTimeout = std::chrono::milliseconds(300);
constexpr std::size_t kMaxAnswer = 2048;
constexpr std::string_view kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

// The token is trimmed here because is_usable_mcp_token also judges it trimmed, so a token saved
// with a trailing line feed cannot break the header line. A blank token leaves the Authorization
// header out altogether.
std::string ping_request(std::uint16_t port, std::string_view token) {
  const std::string trimmed = util::trim(token);
  std::string r = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nContent-Type: application/json\r\nAccept: application/json\r\n";
  if (!trimmed.empty()) r += "Authorization: Bearer " + trimmed + "\r\n";
  r += "Connection: close\r\nContent-Length: " + std::to_string(kPing.size()) + "\r\n\r\n";
  return r + std::string(kPing);
}

// Only the first line is searched for the status, so a 200 inside the body does not count.
// "HTTP/1.1 200 OK" matches " 200 ", and "HTTP/1.1 200" without a reason phrase matches by its
// ending. The body is searched as text, not parsed; a JSON-RPC error sent with status 200 normally
// has no "result" key and so fails.
bool healthy_answer(const std::string& text) {
  std::string_view status(text);
  status = status.substr(0, status.find('\n'));
  if (!status.empty() && status.back() == '\r') status.remove_suffix(1);
  const bool ok_status = status.find(" 200 ") != std::string_view::npos ||
                         (status.size() >= 4 && status.ends_with(" 200"));
  return ok_status && text.find("\"jsonrpc\"") != std::string::npos && text.find("\"result\"") != std::string::npos;
}

}  // namespace

bool probe_local_mcp_http_health(std::uint16_t port, std::string_view token) {
  proc_util::Fd fd = connect_loopback(port, kConnectTimeout);
  if (!fd) return false;
  // Set before the first send, so that a listener which accepts but stays silent cannot hold up
  // the callers, which ping while they hold the service mutex.
  set_io_timeouts(fd.get(), kReadTimeout, kWriteTimeout);
  if (!send_all(fd.get(), ping_request(port, token))) return false;
  const std::string answer = recv_up_to(fd.get(), kMaxAnswer);
  if (answer.empty()) return false;
  return healthy_answer(util::from_utf8_lossy(answer));
}

}  // namespace mcp
