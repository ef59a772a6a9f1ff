// The engine's model probe (core/model_probe.py): tests a model endpoint or
// lists the models of local model servers. Keys travel only inside the JSON
// request on the probe's standard input, never on its command line.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "state/app_state.h"
#include "util/json.h"

namespace sidecar {

struct TestProfileRequest {
  std::optional<std::string> profile_id;
  std::string base_url;
  std::optional<std::string> api_key;
  std::string vlm_model;
  std::optional<std::string> llm_model;
  std::optional<bool> test_vision;
};
void read_record(util::RecordReader& r, TestProfileRequest& req);

// Runs `<interpreter> <data root>/core/model_probe.py` in the data root with
// `request` on standard input and answers the one JSON value it prints, also
// when it exits with a failure status but printed something. Failures:
// "未找到模型探测脚本: {}", "启动模型探测进程失败: {}", "等待模型探测进程失败: {}",
// "模型探测失败: {}" (failed run without output, with its error output),
// "解析模型探测结果失败: {} ({})".
std::expected<util::Json, std::string> run_model_probe(state::AppState& app, const util::Json& request);

// Tests an endpoint. The hosted compute (the built-in hosted profile, or a
// base URL ending in "/v1/llm") is tested with the account's gateway and
// token. Otherwise the key is the one typed, or, when the form shows none or
// the masked one, the stored key of `profile_id` — but only when the request
// goes to the same scheme, host and port as that profile's base URL. An
// address whose host cannot be judged is refused with "模型接口地址无效: {url}"
// before anything runs (also by discover_local_models).
std::expected<util::Json, std::string> test_model_profile(state::AppState& app, const TestProfileRequest& req);

// Lists models of local servers (or of `custom_base_url`). The stored key of
// `profile_id` is sent only to that profile's own origin.
std::expected<util::Json, std::string> discover_local_models(state::AppState& app,
                                                             const std::optional<std::string>& custom_base_url,
                                                             const std::optional<std::string>& profile_id);

// The stored key of `profile_id` when `url` has the scheme, host and port of
// that profile's base URL; "" otherwise (also for an unknown profile).
std::string stored_key_for_origin(state::AppState& app, const std::string& profile_id, const std::string& url);

// Shows the item selected in the desktop file manager (its D-Bus ShowItems),
// or opens its parent folder with xdg-open when no file manager answers.
// Fails with "文件不存在: {path}" when the path does not exist, or
// "无法打开访达: {}" when no tool can be started. The path is never trimmed.
std::expected<void, std::string> reveal_in_finder(const std::string& path);

}  // namespace sidecar
