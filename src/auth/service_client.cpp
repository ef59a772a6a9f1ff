/*
 * Builds HTTP clients with fixed timeouts and sends JSON requests through two of them that are
 * kept for the life of the process. A request goes out through the proxy-aware client first and
 * falls back to the proxy-free one while the failures show that nothing was sent. The slots
 * holding these clients are the only shared state, each guarded by its own mutex. The result is
 * either a status with a JSON body or an error telling the caller whether a resend is harmless.
 */
#include "auth/service_client.h"

#include <mutex>
#include <thread>

#include "auth/constants.h"
#include "util/text.h"

namespace auth {
namespace {

using ClientResult = std::expected<std::shared_ptr<net::HttpClient>, std::string>;

struct ClientSlot {
  std::mutex mutex;
  std::shared_ptr<net::HttpClient> client;
};

// Fills the slot at most once; a failure leaves it empty for the next call.
ClientResult slot_client(ClientSlot& slot, bool no_proxy) {
  {
    std::lock_guard lock(slot.mutex);
    if (slot.client) return slot.client;
  }
  // The client is built without holding the lock, so a slow build does not block callers that only
  // want to read the slot. Two callers may then build at once; the second check keeps the first
  // client stored, and both return that one.
  auto built = build_http_client(no_proxy);
  if (!built) return built;
  std::lock_guard lock(slot.mutex);
  if (!slot.client) slot.client = *built;
  return slot.client;
}

ClientResult build_with(net::ClientOptions options) {
  auto c = net::HttpClient::create(std::move(options));
  if (!c) return std::unexpected("初始化网络客户端失败: " + c.error());
  return *c;
}

}  // namespace

std::string trim_base(std::string_view url) {
  std::string s = util::trim(url);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

ClientResult build_http_client(bool no_proxy) {
  net::ClientOptions o;
  o.user_agent = user_agent();
  o.connect_timeout = std::chrono::milliseconds(6000);
  o.request_timeout = std::chrono::milliseconds(20000);
  o.idle_timeout = std::chrono::seconds(25);
  o.proxy = no_proxy ? net::ProxyMode::None : net::ProxyMode::System;
  return build_with(std::move(o));
}

ClientResult build_detection_client(bool no_proxy) {
  net::ClientOptions o;
  o.user_agent = user_agent();
  o.connect_timeout = std::chrono::milliseconds(2200);
  o.request_timeout = std::chrono::milliseconds(3200);
  o.proxy = no_proxy ? net::ProxyMode::None : net::ProxyMode::System;
  return build_with(std::move(o));
}

ClientResult standard_http_client() {
  // Each accessor has its own static slot, so the proxy-aware and the proxy-free client can never
  // take each other's place.
  static ClientSlot slot;
  return slot_client(slot, false);
}

ClientResult direct_http_client() {
  static ClientSlot slot;
  return slot_client(slot, true);
}

util::Json non_json_reply() {
  return util::Json{{"message", "服务端返回非 JSON 响应"}, {"ok", false}};
}

std::expected<ApiReply, ApiError> api_post_json(std::string_view base, std::string_view path, const util::Json& body,
                                               std::optional<std::string_view> bearer) {
  std::string url = trim_base(base) + std::string(path);
  auto standard = standard_http_client();
  if (!standard) return std::unexpected(ApiError{standard.error(), true});

  net::Request req;
  req.method = "POST";
  req.url = url;
  req.body = util::dump_compact(body);
  req.headers.emplace_back("Content-Type", "application/json");
  if (bearer && !bearer->empty()) req.headers.emplace_back("Authorization", "Bearer " + std::string(*bearer));

  auto answer = (*standard)->send(req);
  std::optional<net::TransportError> first;
  if (!answer) {
    first = answer.error();
    // Only a request that never left may be sent again: a replayed refresh
    // can end the session, a replayed code request mails a second code.
    if (first->request_not_sent) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      answer = (*standard)->send(req);
      if (!answer && answer.error().request_not_sent) {
        // Going round the system proxy helps when the proxy itself is what cannot be reached. If
        // this client cannot be built, the second failure stays in place as the answer.
        auto direct = direct_http_client();
        if (direct) answer = (*direct)->send(req);
      }
    }
  }
  if (!answer) {
    // Both the first and the last failure must be unsent. If the first attempt never left but the
    // second timed out after sending, this is false, although the text still quotes the first
    // failure.
    bool not_sent = first->request_not_sent && answer.error().request_not_sent;
    return std::unexpected(ApiError{"无法连接授权服务器（" + url + "）：" + first->describe(), not_sent});
  }
  ApiReply reply;
  reply.status = static_cast<std::uint16_t>(answer->status);
  auto parsed = util::parse_json_strict(answer->body);
  reply.body = parsed ? std::move(*parsed) : non_json_reply();
  return reply;
}

}  // namespace auth
