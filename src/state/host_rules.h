// Rules about the host of an endpoint address: which host it names, which
// class of network that host is on, whether a case's security level admits it,
// and whether it passes the data-residency test. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace state {

// The host of `url`, lower-cased (may be empty). The scheme ("x://") is
// dropped when it is a well-formed scheme; the authority ends at the first
// "/", "?" or "#"; user information up to the last "@" inside the authority
// is dropped; a bracketed IPv6 address loses its brackets, any other host its
// port. So "http://evil.example?@10.0.0.1/v1" names "evil.example", not the
// address after the "@". An authority holding a backslash, a control
// character or white space (net::has_ambiguous_authority) names no host: the
// empty text, so such an address is "invalid".
std::string extract_host_from_url(std::string_view url);

// "loopback", "private", "public" or "invalid" (empty host).
std::string classify_host_scope(std::string_view url);

// Whether a case of security `level` may send data to `base_url`: "saas" and
// "byok" admit every valid host, "local_only" loopback only, "on_premise"
// loopback and private hosts; any other level admits nothing.
bool is_endpoint_allowed_for_security(std::string_view base_url, std::string_view level);

// The data-residency test: loopback and private hosts pass; a public host
// passes when it is our own service, under ".cn", or one of the mainland
// vendor domains of known_hosts.h (at a label boundary).
bool is_cn_compliant_endpoint(std::string_view url);

}  // namespace state
