#include "translate/chat_call.h"

#include <chrono>
#include <vector>

#include "auth/constants.h"
#include "net/http_client.h"
#include "translate/prompt.h"
#include "translate/reply.h"
#include "util/secret_mask.h"
#include "util/text.h"

namespace translate {

namespace {

constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(120);
constexpr std::size_t kErrorBodyChars = 300;

bool is_success(int status) { return status >= 200 && status <= 299; }

// The body is masked before it is cut, so no part of a key survives the cut.
std::string status_message(int status, std::string_view body, const std::vector<std::string>& secrets) {
  const std::string text = util::mask_secrets(util::from_utf8_lossy(body), secrets);
  return "翻译接口返回错误 HTTP " + std::to_string(status) + ": " + util::truncate_chars(text, kErrorBodyChars);
}

net::Request chat_request(const state::ResolvedEndpoint& endpoint, const util::Json& body) {
  net::Request req;
  req.method = "POST";
  req.url = chat_completions_url(endpoint.base_url);
  req.headers = {{"Content-Type", "application/json"}};
  const std::string key = util::trim(endpoint.api_key);
  if (!key.empty()) req.headers.emplace_back("Authorization", "Bearer " + key);
  req.body = util::dump_compact(body);
  return req;
}

}  // namespace

std::expected<std::string, std::string> request_page_translation(const state::ResolvedEndpoint& endpoint,
                                                                 const util::Json& body) {
  const std::vector<std::string> secrets{endpoint.api_key};
  auto fail = [&](const std::string& message) { return std::unexpected(util::mask_secrets(message, secrets)); };

  net::ClientOptions options;
  options.user_agent = auth::user_agent();
  options.connect_timeout = kRequestTimeout;
  options.request_timeout = kRequestTimeout;
  auto client = net::HttpClient::create(options);
  if (!client) return fail("初始化翻译 HTTP 客户端失败: " + client.error());

  net::Request req = chat_request(endpoint, body);
  int status = 0;  // known once the answer's head arrived
  std::string received;
  bool too_long = false;
  req.on_head = [&](int s, const net::Headers&) {
    status = s;
    return true;
  };
  req.body_sink = [&](std::string_view piece) {
    if (received.size() + piece.size() > kMaxReplyBytes) {
      // What fits is kept: an error status still shows the body's start.
      received.append(piece.substr(0, kMaxReplyBytes - received.size()));
      too_long = true;
      return false;
    }
    received.append(piece);
    return true;
  };
  auto answer = (*client)->send(req);
  if (!answer) {
    if (too_long && !is_success(status)) return fail(status_message(status, received, secrets));
    if (too_long) return fail("读取翻译响应失败: 响应超过 8 MiB");
    // With a status the answer had begun: its body could not be read.
    if (status != 0) return fail("读取翻译响应失败: " + answer.error().describe());
    return fail("请求翻译模型失败（" + endpoint.model + "）: " + answer.error().describe());
  }
  if (!is_success(answer->status)) return fail(status_message(answer->status, received, secrets));

  // Repeated keys are taken as a JSON parser takes them: the last one wins.
  auto parsed = util::parse_json_checked(util::from_utf8_lossy(received), util::kMaxJsonDepth, false);
  if (!parsed) return fail("解析翻译接口响应失败: " + parsed.error().message);
  std::string content = util::trim(reply_content(*parsed));
  if (content.empty()) return fail("翻译模型返回了空内容，请重试或检查模型配置。");
  return content;
}

}  // namespace translate
