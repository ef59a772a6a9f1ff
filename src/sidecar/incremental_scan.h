// The incremental scan of a case's folder and the finalization of that
// sync: two one-shot engine calls whose JSON value is handed back as it is.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "state/app_state.h"
#include "util/json.h"

namespace sidecar {

// Runs `<python> -m core.cli --db <db> --vault-root <root>
// filing-scan-incremental --case-id <id> [--target-dir <trimmed dir>]` in
// the data root and answers the one JSON value it prints. The folder it
// walks (the target folder, else the case's project folder, else its filing
// folder) is first held to db::check_case_folder, whose message answers a
// refused folder (nothing is started). Errors: "启动增量扫描脚本失败: …" (no
// start), "增量扫描失败: <stderr>" (exit not 0), "解析增量扫描结果失败: …"
// (output not exactly one JSON value).
std::expected<util::Json, std::string> scan_incremental_case_folder(state::AppState& app, const std::string& case_id,
                                                                    const std::optional<std::string>& target_dir);

// The same with "filing-finalize-incremental" and the messages
// "启动增量归位同步失败", "增量归位同步失败", "解析增量归位结果失败".
std::expected<util::Json, std::string> finalize_incremental_sync(state::AppState& app, const std::string& case_id,
                                                                 const std::optional<std::string>& target_dir);

}  // namespace sidecar
