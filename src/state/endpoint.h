// Endpoint resolution: which model endpoint a call made for a case uses,
// under the case's security level, the routing settings and the
// data-residency lock.
#pragma once

#include <expected>
#include <string>

#include "state/settings.h"
#include "util/json.h"

namespace state {

struct ResolvedEndpoint {
  std::string profile_id;
  std::string profile_name;
  std::string provider;
  std::string base_url;  // for a hosted profile: the hosted gateway really used
  std::string api_key;   // for a hosted profile: the account's access token
  std::string model;
  bool auto_routed = false;
  util::OrderedJson to_json() const;
};

// True for a profile of mode or provider "saas".
bool is_hosted_profile(const ModelProfile& p);

// Resolves on a copy of the settings; `purpose` is "llm" for text tasks,
// anything else (normally "vlm") for vision tasks. A hosted profile takes its
// address and key from the account service, and is judged by the security
// level and the data-residency lock on that address, not on its stored one.
// The error is the user-facing refusal.
std::expected<ResolvedEndpoint, std::string> resolve_endpoint_from(const VlmSettings& settings,
                                                                   const std::string& security_level,
                                                                   const std::string& purpose);

}  // namespace state
