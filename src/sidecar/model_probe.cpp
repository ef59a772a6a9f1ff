/*
 * Tests a model endpoint or discovers models by running the engine's probe script with one JSON
 * request. Both public operations first settle the address and the key, then hand an object with
 * an "action" to run_model_probe, which returns the script's JSON. A stored key is used only after
 * its profile's origin has been compared with the requested one.
 */
#include "sidecar/model_probe.h"

#include <sys/stat.h>

#include "auth/compute.h"
#include "net/endpoint_address.h"
#include "net/http_client.h"
#include "proc_util/io.h"
#include "proc_util/python.h"
#include "state/profiles.h"
#include "util/text.h"

namespace sidecar {

// Only base_url and vlm_model are required; the optional members keep "not given" apart from an
// empty value, which the key choice and the defaults below rely on.
void read_record(util::RecordReader& r, TestProfileRequest& req) {
  r.optional("profile_id", req.profile_id);
  r.required("base_url", req.base_url);
  r.optional("api_key", req.api_key);
  r.required("vlm_model", req.vlm_model);
  r.optional("llm_model", req.llm_model);
  r.optional("test_vision", req.test_vision);
}

std::expected<util::Json, std::string> run_model_probe(state::AppState& app, const util::Json& request) {
  std::filesystem::path script = app.vault_root / "core" / "model_probe.py";
  struct stat st{};
  if (::stat(script.c_str(), &st) != 0) return std::unexpected("未找到模型探测脚本: " + script.string());
  auto cmd = proc_util::python_command(app.python_path);
  cmd.arg(script.string());
  cmd.dir(app.vault_root);
  cmd.in = cmd.out = cmd.err = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(cmd);
  if (!child) return std::unexpected("启动模型探测进程失败: " + child.error());
  auto output = proc_util::collect(*child, util::dump_compact(request));
  if (!output) return std::unexpected("等待模型探测进程失败: " + output.error());
  std::string out = util::from_utf8_lossy(output->out);
  std::string trimmed = util::trim(out);
  // A failure status alone is not an error here: when the script printed something, that is parsed
  // and returned, so a failed probe can report its own details. Standard error is used only when
  // nothing was printed.
  if (!output->status.success() && trimmed.empty())
    return std::unexpected("模型探测失败: " + util::trim(util::from_utf8_lossy(output->err)));
  auto parsed = util::parse_json_strict(trimmed);
  // The message quotes the output before trimming, to show what the script really printed.
  if (!parsed) return std::unexpected("解析模型探测结果失败: " + parsed.error() + " (" + out + ")");
  return *parsed;
}

std::string stored_key_for_origin(state::AppState& app, const std::string& profile_id, const std::string& url) {
  state::VlmSettings settings = app.get_settings();
  // The first profile with the id decides; a mismatch there ends the search with an empty key.
  for (const auto& p : settings.profiles) {
    if (p.id != profile_id) continue;
    auto want = net::url_origin(util::trim(p.base_url));
    auto got = net::url_origin(util::trim(url));
    // Both origins must exist before they are compared, because two empty optionals would be equal
    // and release the key. The path does not count: the same host with another path keeps the key,
    // while port 8443 against a stored 443 gives "".
    return want && got && *want == *got ? p.api_key : "";
  }
  return "";
}

std::expected<util::Json, std::string> test_model_profile(state::AppState& app, const TestProfileRequest& req) {
  std::string base_url = req.base_url;
  std::string key;
  // Either sign suffices. The ending must match exactly after trimming, so "/v1/llm/" with a final
  // slash is not hosted.
  bool hosted = req.profile_id == std::string(state::kHostedProfileId) || util::trim(req.base_url).ends_with("/v1/llm");
  // A hosted request skips the address check because the typed address is not used: the
  // credentials below replace both address and key.
  if (!hosted)
    if (auto ok = net::check_endpoint_address(req.base_url); !ok) return std::unexpected(ok.error());
  if (hosted) {
    auto creds = auth::get_managed_compute_credentials(app.get_settings().cn_compliance_lock);
    if (!creds) return std::unexpected(creds.error());
    base_url = creds->base_url;
    key = creds->api_key;
  } else if (req.api_key && !util::trim(*req.api_key).empty() && !state::is_masked_key(*req.api_key)) {
    key = util::trim(*req.api_key);
  } else if (req.profile_id) {
    key = stored_key_for_origin(app, *req.profile_id, req.base_url);
  }
  util::Json probe{{"action", "test"},
                   {"base_url", base_url},
                   {"api_key", key},
                   {"vlm_model", req.vlm_model},
                   {"llm_model", req.llm_model.value_or("")},
                   {"test_vision", req.test_vision.value_or(true)}};
  return run_model_probe(app, probe);
}

std::expected<util::Json, std::string> discover_local_models(state::AppState& app,
                                                             const std::optional<std::string>& custom_base_url,
                                                             const std::optional<std::string>& profile_id) {
  // Without a custom address there is no origin to compare, so no stored key is looked up and the
  // script receives null as address and "" as key.
  if (custom_base_url)
    if (auto ok = net::check_endpoint_address(*custom_base_url); !ok) return std::unexpected(ok.error());
  std::string key;
  if (profile_id && custom_base_url) key = stored_key_for_origin(app, *profile_id, *custom_base_url);
  util::Json probe{{"action", "discover"},
                   {"custom_base_url", custom_base_url ? util::Json(*custom_base_url) : util::Json(nullptr)},
                   {"custom_api_key", key}};
  return run_model_probe(app, probe);
}

}  // namespace sidecar
