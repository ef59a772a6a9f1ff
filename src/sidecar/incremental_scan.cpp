#include "sidecar/incremental_scan.h"

#include "proc_util/io.h"
#include "proc_util/python.h"
#include "util/text.h"

namespace sidecar {

namespace {

struct Texts {
  const char* subcommand;
  const char* start_failed;
  const char* run_failed;
  const char* not_json;
};

constexpr Texts kScan{"filing-scan-incremental", "启动增量扫描脚本失败: ", "增量扫描失败: ", "解析增量扫描结果失败: "};
constexpr Texts kFinalize{"filing-finalize-incremental", "启动增量归位同步失败: ", "增量归位同步失败: ",
                          "解析增量归位结果失败: "};

std::expected<util::Json, std::string> run_filing_call(state::AppState& app, const Texts& t, const std::string& case_id,
                                                       const std::optional<std::string>& target_dir) {
  auto cmd = proc_util::python_command(app.python_path);
  cmd.args = {"-m", "core.cli", "--db", app.get_db_path().string(), "--vault-root", app.vault_root.string(),
              t.subcommand, "--case-id", case_id};
  if (target_dir) {
    auto dir = util::trim(*target_dir);
    if (!dir.empty()) {
      cmd.args.push_back("--target-dir");
      cmd.args.push_back(dir);
    }
  }
  cmd.dir(app.vault_root);
  cmd.in = proc_util::Stdio::Null;
  cmd.out = cmd.err = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(cmd);
  if (!child) return std::unexpected(t.start_failed + child.error());
  auto out = proc_util::collect(*child, "");
  if (!out) return std::unexpected(t.start_failed + out.error());
  if (!out->status.success()) return std::unexpected(t.run_failed + util::trim(util::from_utf8_lossy(out->err)));
  auto value = util::parse_json_strict(util::trim(util::from_utf8_lossy(out->out)));
  if (!value) return std::unexpected(t.not_json + value.error());
  return *value;
}

}  // namespace

std::expected<util::Json, std::string> scan_incremental_case_folder(state::AppState& app, const std::string& case_id,
                                                                    const std::optional<std::string>& target_dir) {
  return run_filing_call(app, kScan, case_id, target_dir);
}

std::expected<util::Json, std::string> finalize_incremental_sync(state::AppState& app, const std::string& case_id,
                                                                 const std::optional<std::string>& target_dir) {
  return run_filing_call(app, kFinalize, case_id, target_dir);
}

}  // namespace sidecar
