/*
 * Judges an address by its text alone: the URL is reduced to a host, the host to one of four
 * scopes, and the level and residency rules are answered from that scope. No name is looked up, so
 * a host name counts by its spelling and not by the address it leads to. An empty host becomes
 * "invalid", which both rules refuse.
 */
#include "state/host_rules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "net/endpoint_address.h"
#include "state/known_hosts.h"
#include "util/case_fold.h"
#include "util/text.h"

namespace state {

namespace {

// "api.deepseek.com" (16 characters) matches "deepseek.com" (12) because index 16 - 12 - 1 = 3
// holds a dot; "notdeepseek.com" has a "t" at index 2 and fails. The size test keeps that index
// from wrapping below zero.
bool ends_with_label(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

std::string ipv4_scope(const std::array<std::uint8_t, 4>& a) {
  if (a[0] == 127) return "loopback";
  if (a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
      (a[0] == 169 && a[1] == 254))
    return "private";
  return "public";
}

std::string ipv6_scope(const std::array<std::uint8_t, 16>& a) {
  static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (a == kLoopback) return "loopback";
  if ((a[0] & 0xFE) == 0xFC) return "private";                  // fc00::/7, unique local
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return "private";  // fe80::/10, link local
  return "public";
}

}  // namespace

std::string extract_host_from_url(std::string_view url) {
  // No host can be judged in an authority that clients read differently.
  if (net::has_ambiguous_authority(url)) return "";
  std::string text = util::trim(url);
  std::string_view rest = net::url_authority(text);
  // The user part goes before the port is looked for, since "user:pass@host" has a colon of its
  // own.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // Brackets come before the port search because an IPv6 address is full of colons: "[::1]:8080"
  // gives "::1".
  if (rest.starts_with('[')) {
    while (rest.starts_with('[')) rest.remove_prefix(1);
    if (auto close = rest.find(']'); close != std::string_view::npos) rest = rest.substr(0, close);
  } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    rest = rest.substr(0, colon);
  }
  return util::unicode_lower(rest);
}

std::string classify_host_scope(std::string_view url) {
  const std::string host = extract_host_from_url(url);
  if (host.empty()) return "invalid";
  // "localhost" needs this line, as it is a name that `inet_pton` does not parse.
  if (host == "::1" || host == "localhost" || host == "127.0.0.1") return "loopback";
  std::array<std::uint8_t, 4> v4{};
  // `inet_pton` accepts only the full four-part form, so a short form such as "127.1" is treated
  // as a name and ends up "public".
  if (inet_pton(AF_INET, host.c_str(), v4.data()) == 1) return ipv4_scope(v4);
  std::array<std::uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, host.c_str(), v6.data()) == 1) return ipv6_scope(v6);
  if (host.ends_with(".local") || host.ends_with(".internal") || host.ends_with(".lan")) return "private";
  return "public";
}

bool is_endpoint_allowed_for_security(std::string_view base_url, std::string_view level) {
  const std::string scope = classify_host_scope(base_url);
  if (level == "saas" || level == "byok") return scope != "invalid";
  if (level == "local_only") return scope == "loopback";
  if (level == "on_premise") return scope == "loopback" || scope == "private";
  return false;
}

bool is_cn_compliant_endpoint(std::string_view url) {
  const std::string scope = classify_host_scope(url);
  if (scope == "loopback" || scope == "private") return true;
  if (scope == "invalid") return false;
  const std::string host = extract_host_from_url(url);
  if (ends_with_label(host, hosts::kMakerDomain)) return true;
  // A public address literal matches none of the domain tests, so this list is the only way for
  // one to pass.
  for (auto ip : hosts::kMakerServerIpv4)
    if (host == ip) return true;
  if (host.ends_with(".cn")) return true;
  return std::any_of(hosts::kCnVendorDomains.begin(), hosts::kCnVendorDomains.end(),
                     [&](std::string_view d) { return ends_with_label(host, d); });
}

}  // namespace state
