// Host names and addresses of outside services that the settings and the
// endpoint rules refer to. Kept in one place so that a changed vendor address
// is one edit.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace state::hosts {

// Alibaba Cloud DashScope, OpenAI-compatible mode.
inline constexpr std::string_view kDashScopeHost = "dashscope.aliyuncs.com";
inline constexpr std::string_view kDashScopeBaseUrl = "https://dashscope.aliyuncs.com/compatible-mode/v1";

// DeepSeek's own API.
inline constexpr std::string_view kDeepSeekHost = "api.deepseek.com";
inline constexpr std::string_view kDeepSeekBaseUrl = "https://api.deepseek.com";

// Local model servers on this machine.
inline constexpr std::uint16_t kOllamaPort = 11434;
inline constexpr std::string_view kOllamaBaseUrl = "http://127.0.0.1:11434/v1";
inline constexpr std::string_view kLmStudioBaseUrl = "http://127.0.0.1:1234/v1";

// The public model hub and its domestic mirror, from which the local court
// language-model weights are fetched.
inline constexpr std::string_view kModelHubBaseUrl = "https://huggingface.co";
inline constexpr std::string_view kModelHubMirrorBaseUrl = "https://hf-mirror.com";

// Our own online service: its domain (subdomains included) and the hosted
// compute gateway with the model identifiers it serves.
inline constexpr std::string_view kMakerDomain = "tessorin.cn";
inline constexpr std::string_view kMakerApiHost = "api.tessorin.cn";
inline constexpr std::string_view kHostedComputeBaseUrl = "https://api.tessorin.cn/v1/llm";
inline constexpr std::string_view kHostedVisionModel = "tessorin-vl";
inline constexpr std::string_view kHostedTextModel = "tessorin-chat";
// Server addresses of our service that are reached by IPv4 address rather than
// by name; none at present.
inline constexpr std::array<std::string_view, 0> kMakerServerIpv4{};

// Domains of mainland-Chinese model and cloud vendors that pass the
// data-residency test (besides every host under ".cn"). A host matches when it
// equals one of them or ends with "." and one of them.
inline constexpr std::array<std::string_view, 14> kCnVendorDomains{
    "aliyuncs.com",    "aliyun.com",     "deepseek.com",      "volces.com",  "volcengine.com",
    "baidubce.com",    "tencentcloudapi.com", "huaweicloud.com", "minimax.chat", "minimaxi.com",
    "stepfun.com",     "lingyiwanwu.com", "baichuan-ai.com",  "xf-yun.com",
};

}  // namespace state::hosts
