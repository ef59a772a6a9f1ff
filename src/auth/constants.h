// Build constants of the account, diagnostics and update code: what this
// build is and where the maker's online service answers.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "state/known_hosts.h"

namespace auth {

inline constexpr std::string_view kAppVersion = TESSORIN_VERSION;

// The platform this build really is, so the service never hands a Linux
// build another system's release.
inline constexpr std::string_view kPlatform = "linux";
#if defined(__aarch64__)
inline constexpr std::string_view kPlatformTag = "linux-aarch64";
#else
inline constexpr std::string_view kPlatformTag = "linux-x86_64";
#endif

// Built-in service addresses. TS_API_BASE_URL overrides the gateway choice as
// a whole; TS_CN_API_BASE_URL replaces the domestic gateway.
inline constexpr std::string_view kGlobalGateway = "https://api.tessorin.com";
inline constexpr std::string_view kDomesticGateway = "https://api.tessorin.cn";
inline constexpr std::string_view kDownloadHost = "https://download.tessorin.com";

// Download addresses that hold any of these (lowercased) are domestic
// mirrors: the maker's help site, the maker's domestic domain, the object
// storage of Alibaba Cloud and of Tencent Cloud, and any host under ".cn".
inline constexpr std::array<std::string_view, 5> kDomesticMirrorPatterns{
    "help.tessorin.com", state::hosts::kMakerDomain, "aliyuncs.com", "myqcloud.com", ".cn/"};

inline constexpr std::string_view kTracePath = "/cdn-cgi/trace";
inline constexpr std::string_view kHealthPath = "/v1/health";

// "Tessorin-Desktop/<version>", the User-Agent of every service call.
inline std::string user_agent() { return "Tessorin-Desktop/" + std::string(kAppVersion); }

}  // namespace auth
