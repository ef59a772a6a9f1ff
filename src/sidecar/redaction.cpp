#include "sidecar/redaction.h"

#include "proc_util/io.h"
#include "proc_util/python.h"
#include "sidecar/engine.h"
#include "util/text.h"

namespace sidecar {

namespace {

// The messages of one operation.
struct OpTexts {
  const char* start_failed;  // the process could not be started
  const char* wait_failed;   // its output could not be collected
  const char* run_failed;    // it failed: "<run_failed>: <detail>"
  bool reduce;               // detail reduced by format_clean_python_error, else the whole trimmed error output
  const char* parse_failed;  // "<parse_failed>: <reader error>"
  bool parse_shows_output;   // followed by " (<the whole standard output>)"
};

constexpr OpTexts kScan{"启动敏感词扫描失败", "启动敏感词扫描失败", "敏感词扫描失败", true, "解析扫描结果失败", false};
constexpr OpTexts kExport{"启动脱敏导出失败", "启动脱敏导出失败", "脱敏导出失败", true, "解析脱敏导出结果失败", true};
constexpr OpTexts kBackup{"备份对照表失败", "备份对照表失败", "备份对照表失败", false, "解析备份结果失败", true};
constexpr OpTexts kRestoreText{"启动文本还原失败", "等待文本还原失败", "文本还原失败", false, "解析还原结果失败", true};
constexpr OpTexts kRestoreFile{"启动文件还原失败", "启动文件还原失败", "文件还原失败", false, "解析文件还原结果失败",
                               true};

struct Call {
  std::string subcommand;
  std::string case_id;
  std::vector<std::string> flags;        // after "--case-id ID"
  std::optional<std::string> stdin_data;  // none: standard input is the null device
  bool pythonpath = false;                // PYTHONPATH = the data root
};

// Runs `core.cli --db DB --vault-root ROOT <sub> --case-id ID <flags>` in the
// data root to its end and reads its standard output as one record T.
template <class T>
std::expected<T, std::string> run_redaction(state::AppState& app, const OpTexts& texts, const Call& call) {
  auto cmd = proc_util::python_command(app.python_path);
  cmd.args = {"-m", "core.cli", "--db", app.get_db_path().string(), "--vault-root", app.vault_root.string(),
              call.subcommand, "--case-id", call.case_id};
  cmd.args.insert(cmd.args.end(), call.flags.begin(), call.flags.end());
  if (call.pythonpath) cmd.env("PYTHONPATH", app.vault_root.string());
  cmd.dir(app.vault_root);
  cmd.in = call.stdin_data ? proc_util::Stdio::Pipe : proc_util::Stdio::Null;
  cmd.out = cmd.err = proc_util::Stdio::Pipe;

  auto child = proc_util::spawn(cmd);
  if (!child) return std::unexpected(std::string(texts.start_failed) + ": " + child.error());
  auto output = proc_util::collect(*child, call.stdin_data.value_or(std::string()));
  if (!output) return std::unexpected(std::string(texts.wait_failed) + ": " + output.error());
  if (!output->status.success()) {
    const std::string err = util::from_utf8_lossy(output->err);
    if (texts.reduce) return std::unexpected(format_clean_python_error(texts.run_failed, err));
    return std::unexpected(std::string(texts.run_failed) + ": " + util::trim(err));
  }
  const std::string out = util::from_utf8_lossy(output->out);
  auto record = util::parse_record<T>(util::trim(out));
  if (!record) {
    std::string message = std::string(texts.parse_failed) + ": " + record.error();
    if (texts.parse_shows_output) message += " (" + out + ")";
    return std::unexpected(std::move(message));
  }
  return std::move(*record);
}

}  // namespace

void read_record(util::RecordReader& r, RedactionScanResult& v) {
  r.required("case_id", v.case_id);
  r.required("added", v.added);
  r.required("updated", v.updated);
  r.required("total_entries", v.total_entries);
  r.required("enabled_entries", v.enabled_entries);
  r.required("scanned_blocks", v.scanned_blocks);
}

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
  return run_redaction<RedactionScanResult>(app, kScan, {"redact-scan", case_id, {}, std::nullopt, true});
}

std::expected<RedactExportResult, std::string> export_redacted_bundle(state::AppState& app,
                                                                      const RedactExportRequest& req) {
  std::vector<std::string> flags{"--mode", req.mode, "--output", req.output_path};
  if (req.include_summary == false) flags.push_back("--no-summary");
  return run_redaction<RedactExportResult>(app, kExport, {"redact-export", req.case_id, flags, std::nullopt});
}

std::expected<RedactBackupResult, std::string> export_redaction_map_backup(state::AppState& app,
                                                                           const std::string& case_id,
                                                                           const std::string& output_path) {
  return run_redaction<RedactBackupResult>(app, kBackup,
                                           {"redact-backup", case_id, {"--output", output_path}, std::nullopt});
}

std::expected<RestoreTextResult, std::string> restore_redacted_text(state::AppState& app, const std::string& case_id,
                                                                    const std::string& text) {
  const std::string input = util::dump_compact(util::Json{{"text", text}});
  return run_redaction<RestoreTextResult>(app, kRestoreText, {"redact-restore-text", case_id, {}, input});
}

std::expected<RestoreFileResult, std::string> restore_redacted_file(state::AppState& app, const std::string& case_id,
                                                                    const std::string& input_path,
                                                                    const std::string& output_path) {
  return run_redaction<RestoreFileResult>(
      app, kRestoreFile,
      {"redact-restore-file", case_id, {"--input", input_path, "--output", output_path}, std::nullopt});
}

}  // namespace sidecar
