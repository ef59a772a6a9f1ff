// The one request of a page translation to an OpenAI-compatible
// chat-completions endpoint, and the reply text it gives.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "state/endpoint.h"
#include "util/json.h"

namespace translate {

// A reply longer than this is refused: 8192 tokens fit in it many times.
inline constexpr std::size_t kMaxReplyBytes = 8u << 20;

// Posts `body` (compact) to the endpoint's chat-completions URL with a
// 120-second time-out, the program's User-Agent and, for a key not blank,
// its bearer; answers the trimmed `choices[0].message.content`. Failure:
// "初始化翻译 HTTP 客户端失败: …", "请求翻译模型失败（{model}）: …" (no
// answer), "读取翻译响应失败: …" (the answer broke off or passed
// kMaxReplyBytes), "翻译接口返回错误 HTTP {status}: {first 300 characters}",
// "解析翻译接口响应失败: …", "翻译模型返回了空内容，请重试或检查模型配置。".
// The endpoint's key never appears in a message: it is masked wherever the
// endpoint or a proxy echoes it.
std::expected<std::string, std::string> request_page_translation(const state::ResolvedEndpoint& endpoint,
                                                                 const util::Json& body);

}  // namespace translate
