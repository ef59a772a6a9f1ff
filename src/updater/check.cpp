/*
 * Asks one gateway after another for the latest release and turns the first usable answer into an
 * UpdateCheckResult. check_for_update runs the loop and collects each body through callbacks that
 * share local state with it; no_release builds the base result, which read_answer either returns
 * as it is or fills from the verified manifest. Connection, status and parse failures move on to
 * the next gateway, whereas a 404 or a parsed body ends the loop, even when the manifest in it is
 * then refused.
 */
#include "updater/check.h"

#include "auth/constants.h"
#include "auth/gateway.h"
#include "net/http_client.h"
#include "util/text.h"

namespace updater {

namespace {

constexpr std::size_t kMaxBody = std::size_t{1} << 20;

UpdateCheckResult no_release(const std::string& gateway, bool prefer_domestic) {
  UpdateCheckResult r;
  r.current_version = std::string(auth::kAppVersion);
  r.gateway_used = gateway;
  r.prefer_cn_mirrors = prefer_domestic;
  r.checked_at = now_epoch();
  return r;
}

std::string release_url(const std::string& gateway) {
  // Trailing slashes are removed so that the path does not start with a double one: "host//" gives
  // "host/v1/releases/latest". The platform and version constants go in unescaped, so they must
  // hold only characters that a query allows.
  std::string base = util::trim(gateway);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/v1/releases/latest?platform=" + std::string(auth::kPlatformTag) +
         "&current_version=" + std::string(auth::kAppVersion);
}

// A gateway that answered with JSON: the check ends with this.
std::expected<UpdateCheckResult, std::string> read_answer(const util::Json& body, UpdateCheckResult base,
                                                          const UpdateConfig& config) {
  auto has = body.is_object() ? body.find("has_release") : body.end();
  // Only a boolean true counts as a release. A missing key, null, 1 or "true" returns the base
  // result, which says that no update is available.
  if (!body.is_object() || has == body.end() || !(has->is_boolean() && has->get<bool>())) return base;
  auto m = body.find("manifest");
  if (m == body.end()) return std::unexpected("更新响应缺少签名清单 (manifest)");
  auto envelope = util::read_json_value<SignedReleaseManifest>(*m);
  if (!envelope) return std::unexpected("解析签名清单失败: " + envelope.error());
  auto payload = verify_release_manifest(*envelope, config);
  // Nothing of the manifest reaches the result before this point, and the fields below are read
  // from the verified payload, not from the envelope.
  if (!payload) return std::unexpected(payload.error());
  const std::string current(auth::kAppVersion);
  base.latest_version = payload->version;
  base.update_available = compare_semver(payload->version, current) > 0;
  // A forced update needs a newer release to move to. With current 1.2.0, minimum 1.3.0 and latest
  // 1.4.0 both flags are true; if latest were 1.2.0, both would be false despite the minimum.
  base.force_update = base.update_available && compare_semver(current, payload->min_supported_version) < 0;
  base.release_notes = payload->release_notes;
  base.dmg_size_bytes = payload->dmg_size_bytes;
  // Zero or a negative time leaves the field unset, which to_json writes as null.
  if (payload->published_at > 0) base.published_at = payload->published_at;
  if (base.update_available) base.manifest = std::move(*envelope);
  base.checked_at = now_epoch();
  return base;
}

}  // namespace

util::OrderedJson UpdateCheckResult::to_json() const {
  return {{"current_version", current_version},
          {"latest_version", util::or_null(latest_version)},
          {"update_available", update_available},
          {"force_update", force_update},
          {"release_notes", release_notes},
          {"dmg_size_bytes", dmg_size_bytes},
          {"published_at", util::or_null(published_at)},
          {"gateway_used", gateway_used},
          {"prefer_cn_mirrors", prefer_cn_mirrors},
          {"manifest", manifest ? manifest->to_json() : util::OrderedJson(nullptr)},
          {"checked_at", checked_at}};
}

std::expected<UpdateCheckResult, std::string> check_for_update(bool domestic_only, const UpdateConfig& config) {
  auto gateways = auth::ordered_ota_gateways(domestic_only);
  auto client = net::HttpClient::create({.user_agent = auth::user_agent(),
                                         .connect_timeout = std::chrono::seconds(4),
                                         .request_timeout = std::chrono::seconds(8),
                                         .ca_file = config.ca_file});
  if (!client) return std::unexpected("初始化更新检查网络客户端失败: " + client.error());
  // This text is the answer when the gateway list is empty, since then no attempt replaces it.
  std::string last_error = "当前无法连接官方更新网关，请检查网络后重试";
  for (const auto& gateway : gateways.gateways) {
    std::string body;
    bool too_large = false;
    net::Request req;
    req.url = release_url(gateway);
    req.body_sink = [&](std::string_view piece) {
      // The size is tested before the append, so the body never grows past the limit; exactly 1
      // MiB is still accepted.
      too_large = body.size() + piece.size() > kMaxBody;
      if (!too_large) body.append(piece);
      return !too_large;
    };
    int head_status = 0;
    req.on_head = [&](int status, const net::Headers&) {
      head_status = status;
      return true;
    };
    auto r = (*client)->send(req);
    // The status seen in the head decides on its own, so a 404 means no release even if its body
    // was too large or broke off.
    if (head_status == 404) return no_release(gateway, gateways.prefer_domestic);
    // Tested before the result of send, so that a transfer ended by the sink is reported as too
    // large and not as a connection failure.
    if (too_large) {
      last_error = "解析更新网关响应失败 (" + gateway + "): 响应超过 1 MiB 上限";
      continue;
    }
    if (!r) {
      last_error = "连接更新网关失败 (" + gateway + "): " + r.error().describe();
      continue;
    }
    if (r->status == 404) return no_release(gateway, gateways.prefer_domestic);
    if (r->status < 200 || r->status > 299) {
      last_error = "更新网关响应异常 (" + gateway + "): HTTP " + net::status_line(r->status);
      continue;
    }
    auto json = util::parse_json_strict(body);
    if (!json) {
      last_error = "解析更新网关响应失败 (" + gateway + "): " + json.error();
      continue;
    }
    return read_answer(*json, no_release(gateway, gateways.prefer_domestic), config);
  }
  return std::unexpected(last_error);
}

}  // namespace updater
