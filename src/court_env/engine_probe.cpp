#include "court_env/engine_probe.h"

#include <chrono>

#include "auth/constants.h"
#include "net/http_client.h"
#include "util/text.h"

namespace court_env {

namespace {

constexpr std::chrono::milliseconds kProbeLimit{1200};
// A larger model list is not read (it counts as not JSON).
constexpr std::size_t kMaxTagsBody = std::size_t{4} << 20;

// The answer's body when the status is 2xx, or nothing when the service is
// not reachable. A body cut short (time limit, broken connection) or over
// the bound comes back empty: the service answered, its list is unreadable.
std::optional<std::string> fetch_tags(std::uint16_t port) {
  auto client = net::HttpClient::create({.user_agent = auth::user_agent(),
                                         .connect_timeout = kProbeLimit,
                                         .request_timeout = kProbeLimit,
                                         .proxy = net::ProxyMode::None});
  if (!client) return std::nullopt;
  net::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/tags";
  std::string body;
  bool too_large = false;
  req.body_sink = [&](std::string_view piece) {
    if (body.size() + piece.size() > kMaxTagsBody) {
      too_large = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  int status = 0;
  req.on_head = [&](int s, const net::Headers&) {
    status = s;
    return s >= 200 && s <= 299;
  };
  auto r = (*client)->send(req);
  if (status < 200 || status > 299) return std::nullopt;
  if (!r || too_large) body.clear();
  return body;
}

// Whether the model list holds the model: the same name ignoring ASCII case;
// for the default identifier also a name beginning with "gemma4:e2b" or
// "gemma3n:e2b"; for an identifier without a tag any name beginning with it.
bool model_list_has(const util::Json& tags, const std::string& model_id) {
  const std::string want = util::ascii_lower(model_id);
  const bool is_default = want == kDefaultLocalModelId;
  const bool untagged = want.find(':') == std::string::npos;
  if (!tags.is_object()) return false;
  auto models = tags.find("models");
  if (models == tags.end() || !models->is_array()) return false;
  for (const auto& entry : *models) {
    if (!entry.is_object()) continue;
    auto name_it = entry.find("name");
    if (name_it == entry.end() || !name_it->is_string()) continue;
    std::string name = util::ascii_lower(util::trim(name_it->get<std::string>()));
    if (name == want) return true;
    if (is_default && (name.starts_with("gemma4:e2b") || name.starts_with("gemma3n:e2b"))) return true;
    if (untagged && name.starts_with(want)) return true;
  }
  return false;
}

}  // namespace

util::OrderedJson CourtLocalEngineProbe::to_json() const {
  util::OrderedJson j;
  j["confirmed"] = confirmed;
  j["model_id"] = model_id;
  j["ollama_reachable"] = ollama_reachable;
  j["model_installed"] = model_installed;
  j["pull_command"] = pull_command;
  return j;
}

CourtLocalEngineProbe probe_local_court_engine_readonly(bool confirmed, const std::string& local_model_id,
                                                        std::uint16_t port) {
  CourtLocalEngineProbe p;
  p.confirmed = confirmed;
  p.model_id = util::trim(local_model_id);
  if (p.model_id.empty()) p.model_id = kDefaultLocalModelId;
  p.pull_command = "ollama pull " + p.model_id;
  auto body = fetch_tags(port);
  if (!body) return p;
  p.ollama_reachable = true;
  util::Json tags = util::parse_json_lenient(*body);
  p.model_installed = !tags.is_discarded() && model_list_has(tags, p.model_id);
  return p;
}

}  // namespace court_env
