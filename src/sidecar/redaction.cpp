/*
 * Turns each redaction operation into one engine sub-command and the JSON it prints into a typed
 * result. A public operation picks its messages and flags and hands them to run_redaction, which
 * builds the call and lets run_engine_record run it; the result type then selects the read_record
 * overload that fills it. The to_json overloads write results out under the same keys, so a
 * renamed key has to change in both. Nothing is kept between calls.
 */
#include "sidecar/redaction.h"

#include "sidecar/one_shot.h"

namespace sidecar {

namespace {

// Fields go by position: start, wait, run, reduce, parse, echo. An empty wait message falls back
// to the start message, so a failed wait here reads "启动敏感词扫描失败: <detail>". Only the scan leaves
// the output out of a parse failure.
const EngineTexts kScan{"启动敏感词扫描失败", "", "敏感词扫描失败", true, "解析扫描结果失败", false};
const EngineTexts kExport{"启动脱敏导出失败", "", "脱敏导出失败", true, "解析脱敏导出结果失败", true};
// Start and run share one message, so only the detail tells a process that never started from one
// that failed.
const EngineTexts kBackup{"备份对照表失败", "", "备份对照表失败", false, "解析备份结果失败", true};
// The only set with its own wait message, for the only operation that sends standard input.
const EngineTexts kRestoreText{"启动文本还原失败", "等待文本还原失败", "文本还原失败", false, "解析还原结果失败", true};
const EngineTexts kRestoreFile{"启动文件还原失败", "", "文件还原失败", false, "解析文件还原结果失败", true};

// `redact-* --case-id ID <flags>`, read as one record T.
template <class T>
std::expected<T, std::string> run_redaction(state::AppState& app, const EngineTexts& texts,
                                            const std::string& subcommand, const std::string& case_id,
                                            std::vector<std::string> flags, std::optional<util::Json> input = {},
                                            bool pythonpath = false) {
  // vault_root keeps its default of true, so the data root is passed on the command line too. The
  // case comes before the flags: a backup to /b ends in "--case-id ID --output /b".
  EngineCall call{subcommand, {"--case-id", case_id}, std::move(input), pythonpath};
  call.args.insert(call.args.end(), flags.begin(), flags.end());
  return run_engine_record<T>(app, call, texts);
}

}  // namespace

// One missing key fails the whole parse, so a field added here makes scans fail with an engine
// that does not print it.
void read_record(util::RecordReader& r, RedactionScanResult& v) {
  r.required("case_id", v.case_id);
  r.required("added", v.added);
  r.required("updated", v.updated);
  r.required("total_entries", v.total_entries);
  r.required("enabled_entries", v.enabled_entries);
  r.required("scanned_blocks", v.scanned_blocks);
}

// Reads a request, not an engine answer. include_summary may be absent, which
// export_redacted_bundle treats like true.
void read_record(util::RecordReader& r, RedactExportRequest& v) {
  r.required("case_id", v.case_id);
  r.required("mode", v.mode);
  r.required("output_path", v.output_path);
  r.optional("include_summary", v.include_summary);
}

void read_record(util::RecordReader& r, RedactExportResult& v) {
  r.required("case_id", v.case_id);
  r.required("export_mode", v.export_mode);
  r.required("output_path", v.output_path);
  r.required("size_bytes", v.size_bytes);
  r.required("docs_exported", v.docs_exported);
  r.required("pages_exported", v.pages_exported);
  r.required("total_replacements", v.total_replacements);
  r.required("unique_tokens_used", v.unique_tokens_used);
  r.required("enabled_rules", v.enabled_rules);
  r.required("residual_warnings", v.residual_warnings);
}

void read_record(util::RecordReader& r, RedactBackupResult& v) {
  r.required("case_id", v.case_id);
  r.required("output_path", v.output_path);
  r.required("entry_count", v.entry_count);
  r.required("size_bytes", v.size_bytes);
}

// The only result without a case_id: the caller has to remember which case it asked for.
void read_record(util::RecordReader& r, RestoreTextResult& v) {
  r.required("restored_text", v.restored_text);
  r.required("exact_replacements", v.exact_replacements);
  r.required("fuzzy_replacements", v.fuzzy_replacements);
  r.required("unique_tokens_restored", v.unique_tokens_restored);
  r.required("unresolved_tokens", v.unresolved_tokens);
}

void read_record(util::RecordReader& r, RestoreFileResult& v) {
  r.required("case_id", v.case_id);
  r.required("input_path", v.input_path);
  r.required("output_path", v.output_path);
  r.required("format", v.format);
  r.required("exact_replacements", v.exact_replacements);
  r.required("fuzzy_replacements", v.fuzzy_replacements);
  r.required("unresolved_tokens", v.unresolved_tokens);
  r.required("size_bytes", v.size_bytes);
}

// Each inner pair starts with a string, which is why the JSON library builds an object from these
// braces and not an array.
util::OrderedJson to_json(const RedactionScanResult& v) {
  return {{"case_id", v.case_id},           {"added", v.added},
          {"updated", v.updated},           {"total_entries", v.total_entries},
          {"enabled_entries", v.enabled_entries}, {"scanned_blocks", v.scanned_blocks}};
}

util::OrderedJson to_json(const RedactExportResult& v) {
  return {{"case_id", v.case_id},
          {"export_mode", v.export_mode},
          {"output_path", v.output_path},
          {"size_bytes", v.size_bytes},
          {"docs_exported", v.docs_exported},
          {"pages_exported", v.pages_exported},
          {"total_replacements", v.total_replacements},
          {"unique_tokens_used", v.unique_tokens_used},
          {"enabled_rules", v.enabled_rules},
          {"residual_warnings", v.residual_warnings}};
}

util::OrderedJson to_json(const RedactBackupResult& v) {
  return {{"case_id", v.case_id}, {"output_path", v.output_path}, {"entry_count", v.entry_count},
          {"size_bytes", v.size_bytes}};
}

util::OrderedJson to_json(const RestoreTextResult& v) {
  return {{"restored_text", v.restored_text},
          {"exact_replacements", v.exact_replacements},
          {"fuzzy_replacements", v.fuzzy_replacements},
          {"unique_tokens_restored", v.unique_tokens_restored},
          {"unresolved_tokens", v.unresolved_tokens}};
}

util::OrderedJson to_json(const RestoreFileResult& v) {
  return {{"case_id", v.case_id},
          {"input_path", v.input_path},
          {"output_path", v.output_path},
          {"format", v.format},
          {"exact_replacements", v.exact_replacements},
          {"fuzzy_replacements", v.fuzzy_replacements},
          {"unresolved_tokens", v.unresolved_tokens},
          {"size_bytes", v.size_bytes}};
}

std::expected<RedactionScanResult, std::string> scan_case_redaction(state::AppState& app, const std::string& case_id) {
  // The explicit nullopt is needed to reach the last parameter: no other operation here sets
  // PYTHONPATH.
  return run_redaction<RedactionScanResult>(app, kScan, "redact-scan", case_id, {}, std::nullopt, true);
}

std::expected<RedactExportResult, std::string> export_redacted_bundle(state::AppState& app,
                                                                      const RedactExportRequest& req) {
  std::vector<std::string> flags{"--mode", req.mode, "--output", req.output_path};
  // Comparing the optional with false holds only when a value is present and false; empty and true
  // both add nothing. Testing it with ! would send the flag when the field was left out.
  if (req.include_summary == false) flags.push_back("--no-summary");
  return run_redaction<RedactExportResult>(app, kExport, "redact-export", req.case_id, flags);
}

std::expected<RedactBackupResult, std::string> export_redaction_map_backup(state::AppState& app,
                                                                           const std::string& case_id,
                                                                           const std::string& output_path) {
  return run_redaction<RedactBackupResult>(app, kBackup, "redact-backup", case_id, {"--output", output_path});
}

std::expected<RestoreTextResult, std::string> restore_redacted_text(state::AppState& app, const std::string& case_id,
                                                                    const std::string& text) {
  // The text travels as JSON on standard input, so its length is not bound by the limits of a
  // command line.
  return run_redaction<RestoreTextResult>(app, kRestoreText, "redact-restore-text", case_id, {},
                                          util::Json{{"text", text}});
}

std::expected<RestoreFileResult, std::string> restore_redacted_file(state::AppState& app, const std::string& case_id,
                                                                    const std::string& input_path,
                                                                    const std::string& output_path) {
  return run_redaction<RestoreFileResult>(app, kRestoreFile, "redact-restore-file", case_id,
                                          {"--input", input_path, "--output", output_path});
}

}  // namespace sidecar
