// Engine-backed filing of a case: the filing proposal, the folder exports
// (standard scheme and a semantic plan), the folder audit and the case
// relationship graph. Each runs one `core.cli` process through the one-shot
// call (sidecar/one_shot.h) and answers the engine's JSON value unchanged,
// or one message. A relative target folder ("文件夹路径必须是绝对路径（不接受
// 相对路径）: {text}") and one too broad to receive an export
// (db::is_overly_broad_dir: "导出目标文件夹范围过大，请选择具体的文件夹: {path}")
// are refused, under the operation's run prefix, before any process starts.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "state/app_state.h"
#include "util/json.h"

namespace sidecar {

struct ProposeFilingRequest {
  static constexpr bool kAllowArray = true;
  std::string case_id;
  std::optional<std::string> profile;
  std::optional<std::string> lang;
  std::optional<std::string> side;
  bool minimal = false;
};

struct ExportFoldersRequest {
  static constexpr bool kAllowArray = true;
  std::string case_id;
  std::string target_dir;
  std::optional<std::string> profile;
  std::optional<std::string> lang;
  std::optional<std::string> side;
  bool minimal = false;
  bool include_source = true;
  std::optional<util::Json> overrides;
};

struct AuditFolderRequest {
  static constexpr bool kAllowArray = true;
  std::string target_dir;
  std::optional<std::string> lang;
  bool write_report = false;
};

struct ExportSemanticFoldersRequest {
  static constexpr bool kAllowArray = true;
  std::string case_id;
  std::string target_dir;
  util::Json custom_folders;
  util::Json items;
  std::string plan_summary;
  std::string instruction;
  bool include_source = true;
};

struct GenerateCaseGraphRequest {
  static constexpr bool kAllowArray = true;
  std::string case_id;
  std::optional<std::string> thinking;
  bool force = false;
};

void read_record(util::RecordReader& r, ProposeFilingRequest& v);
void read_record(util::RecordReader& r, ExportFoldersRequest& v);
void read_record(util::RecordReader& r, AuditFolderRequest& v);
void read_record(util::RecordReader& r, ExportSemanticFoldersRequest& v);
void read_record(util::RecordReader& r, GenerateCaseGraphRequest& v);

// `filing-propose --case-id ID [--profile P] [--lang L] [--side S] [--minimal]`,
// each text choice trimmed and left out when blank. Failures:
// "启动案卷归位预案脚本失败: {}", "生成归位预案失败: {}", "解析归位预案 JSON 失败: {}".
std::expected<util::Json, std::string> propose_case_filing(state::AppState& app, const ProposeFilingRequest& req);

// `filing-export --case-id ID --target-dir DIR --config-stdin` with the
// choices as for the proposal and `--md-only` last when include_source is
// false; `overrides` (or {}) is the whole standard input. Failures:
// "启动标准案卷导出失败: {}", "等待标准案卷导出失败: {}", "导出实体案卷失败: {}"
// (also for a refused target), "解析实体案卷导出结果失败: {}".
std::expected<util::Json, std::string> export_case_folders(state::AppState& app, const ExportFoldersRequest& req);

// `filing-audit --target-dir DIR [--lang L] [--write-report]`. Failures:
// "启动案卷体检脚本失败: {}", "案卷体检失败: {}" (also for a refused target
// with write_report), "解析案卷体检结果失败: {}".
std::expected<util::Json, std::string> audit_case_folder(state::AppState& app, const AuditFolderRequest& req);

// `semantic-organize-export --case-id ID --target-dir DIR --config-stdin` with
// {custom_folders, items, plan_summary, instruction, include_source}.
// Failures: "启动自定义语义目录导出失败: {}", "等待自定义语义目录导出失败: {}",
// "导出自定义语义目录失败: {}" (also for a refused target),
// "解析自定义语义目录导出结果失败: {}".
std::expected<util::Json, std::string> export_semantic_folders(state::AppState& app,
                                                               const ExportSemanticFoldersRequest& req);

// The case looked up and its model endpoint resolved (case_model_block),
// then `case-graph --case-id ID --config-stdin [--force]` with {vlm, options}.
// Failures: the lookup's or resolver's message, "启动关系图生成失败: {}",
// "等待关系图生成失败: {}", "生成案件关系图失败: {}",
// "解析案件关系图失败: {reason} ({stdout})".
std::expected<util::Json, std::string> generate_case_graph(state::AppState& app, const GenerateCaseGraphRequest& req);

}  // namespace sidecar
