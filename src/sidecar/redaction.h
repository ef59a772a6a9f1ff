// The engine's redaction operations: the scan of a case, the redacted
// export, the dictionary backup and the restore of text and files. Each is
// one `core.cli redact-*` process in the data root; the application builds
// the command line, waits without a time limit, turns a failure into one
// message and answers the engine's record, read strictly (every key
// required, unknown keys ignored, counts non-negative integers).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "util/json.h"

namespace sidecar {

struct RedactionScanResult {
  std::string case_id;
  std::uint64_t added = 0;
  std::uint64_t updated = 0;
  std::uint64_t total_entries = 0;
  std::uint64_t enabled_entries = 0;
  std::uint64_t scanned_blocks = 0;
};

struct RedactExportRequest {
  std::string case_id;
  std::string mode;
  std::string output_path;
  std::optional<bool> include_summary;
};

struct RedactExportResult {
  std::string case_id;
  std::string export_mode;
  std::string output_path;
  std::uint64_t size_bytes = 0;
  std::uint64_t docs_exported = 0;
  std::uint64_t pages_exported = 0;
  std::uint64_t total_replacements = 0;
  std::uint64_t unique_tokens_used = 0;
  std::uint64_t enabled_rules = 0;
  std::vector<std::string> residual_warnings;
};

struct RedactBackupResult {
  std::string case_id;
  std::string output_path;
  std::uint64_t entry_count = 0;
  std::uint64_t size_bytes = 0;
};

struct RestoreTextResult {
  std::string restored_text;
  std::uint64_t exact_replacements = 0;
  std::uint64_t fuzzy_replacements = 0;
  std::uint64_t unique_tokens_restored = 0;
  std::vector<std::string> unresolved_tokens;
};

struct RestoreFileResult {
  std::string case_id;
  std::string input_path;
  std::string output_path;
  std::string format;
  std::uint64_t exact_replacements = 0;
  std::uint64_t fuzzy_replacements = 0;
  std::vector<std::string> unresolved_tokens;
  std::uint64_t size_bytes = 0;
};

void read_record(util::RecordReader& r, RedactionScanResult& v);
void read_record(util::RecordReader& r, RedactExportRequest& v);
void read_record(util::RecordReader& r, RedactExportResult& v);
void read_record(util::RecordReader& r, RedactBackupResult& v);
void read_record(util::RecordReader& r, RestoreTextResult& v);
void read_record(util::RecordReader& r, RestoreFileResult& v);

// Keys in field order.
util::OrderedJson to_json(const RedactionScanResult& v);
util::OrderedJson to_json(const RedactExportResult& v);
util::OrderedJson to_json(const RedactBackupResult& v);
util::OrderedJson to_json(const RestoreTextResult& v);
util::OrderedJson to_json(const RestoreFileResult& v);

// `redact-scan --case-id ID`, with PYTHONPATH = the data root and no standard
// input. Failures: "启动敏感词扫描失败: {}", "敏感词扫描失败: {reduced error}",
// "解析扫描结果失败: {}".
std::expected<RedactionScanResult, std::string> scan_case_redaction(state::AppState& app, const std::string& case_id);

// `redact-export --case-id --mode --output [--no-summary]` (the last only when
// include_summary is false). Failures: "启动脱敏导出失败: {}",
// "脱敏导出失败: {reduced error}", "解析脱敏导出结果失败: {} ({stdout})".
std::expected<RedactExportResult, std::string> export_redacted_bundle(state::AppState& app,
                                                                      const RedactExportRequest& req);

// `redact-backup --case-id --output`. Failures: "备份对照表失败: {}" (start, or
// the whole trimmed error output), "解析备份结果失败: {} ({stdout})".
std::expected<RedactBackupResult, std::string> export_redaction_map_backup(state::AppState& app,
                                                                           const std::string& case_id,
                                                                           const std::string& output_path);

// `redact-restore-text --case-id` with {"text":…} on standard input (compact,
// UTF-8, no line break). Failures: "启动文本还原失败: {}", "等待文本还原失败: {}",
// "文本还原失败: {whole trimmed error output}", "解析还原结果失败: {} ({stdout})".
std::expected<RestoreTextResult, std::string> restore_redacted_text(state::AppState& app, const std::string& case_id,
                                                                    const std::string& text);

// `redact-restore-file --case-id --input --output`. Failures: "启动文件还原失败: {}",
// "文件还原失败: {whole trimmed error output}", "解析文件还原结果失败: {} ({stdout})".
std::expected<RestoreFileResult, std::string> restore_redacted_file(state::AppState& app, const std::string& case_id,
                                                                    const std::string& input_path,
                                                                    const std::string& output_path);

}  // namespace sidecar
