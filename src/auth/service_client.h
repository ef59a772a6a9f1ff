// The shared HTTP clients for calls to the online service and the one JSON
// request helper through which the account code talks to it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "util/json.h"

namespace auth {

// A client with the service settings (User-Agent, 6 s connect, 20 s whole
// request, 25 s idle pooled connections, HTTP/1.1); `no_proxy` switches every
// proxy off. Fails with "初始化网络客户端失败: " and the library's text.
std::expected<std::shared_ptr<net::HttpClient>, std::string> build_http_client(bool no_proxy);

// The process-wide clients, built on first use: the first honours the
// system's proxy settings, the second ignores them. A build failure leaves
// the slot empty so that the next call tries again.
std::expected<std::shared_ptr<net::HttpClient>, std::string> standard_http_client();
std::expected<std::shared_ptr<net::HttpClient>, std::string> direct_http_client();

// A short-lived client for gateway detection (2.2 s connect, 3.2 s whole request).
std::expected<std::shared_ptr<net::HttpClient>, std::string> build_detection_client(bool no_proxy);

struct ApiReply {
  std::uint16_t status = 0;
  util::Json body;  // a reply that is not JSON reads as {"message": ..., "ok": false}
};

struct ApiError {
  std::string message;  // "无法连接授权服务器（<address>）：<causes>" or a client build failure
  // True when no attempt can have reached the service: a caller may then try
  // another gateway with the same request.
  bool request_not_sent = true;
};

// POSTs `body` as JSON to the base address (trailing "/" removed) followed by
// `path`, with "Authorization: Bearer <token>" when a non-empty token is
// given. Every HTTP status is a success. When the connection cannot be made
// the request is sent again once after 300 ms, then once through the
// proxy-free client; a request that may have reached the service is never
// sent again. Fails only when no attempt got an HTTP answer.
std::expected<ApiReply, ApiError> api_post_json(std::string_view base, std::string_view path, const util::Json& body,
                                               std::optional<std::string_view> bearer);

// The reply value of a body that is not JSON.
util::Json non_json_reply();

// Text without white space around it and without trailing "/".
std::string trim_base(std::string_view url);

}  // namespace auth
