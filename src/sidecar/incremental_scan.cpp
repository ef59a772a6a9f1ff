/*
 * Runs the engine's two incremental filing calls, scan and finalize, through one shared routine
 * that differs only in subcommand and messages. The folder concerned is checked first, so a
 * refused one starts no process. Then the engine runs with no input, both its outputs are
 * collected, and its standard output is parsed as JSON. Each step that fails returns its own
 * message prefix with the reason.
 */
#include "sidecar/incremental_scan.h"

#include <filesystem>
#include <system_error>

#include "db/case_folders.h"
#include "proc_util/io.h"
#include "proc_util/python.h"
#include "util/text.h"

namespace sidecar {

namespace {

// The subcommand and the message prefixes of one call. The prefixes carry their own ": ", so the
// reason is appended directly.
struct Texts {
  const char* subcommand;
  const char* start_failed;
  const char* run_failed;
  const char* not_json;
};

constexpr Texts kScan{"filing-scan-incremental", "启动增量扫描脚本失败: ", "增量扫描失败: ", "解析增量扫描结果失败: "};
constexpr Texts kFinalize{"filing-finalize-incremental", "启动增量归位同步失败: ", "增量归位同步失败: ",
                          "解析增量归位结果失败: "};

// Trims, and treats blank as absent: " /a " gives "/a", while "   " gives nothing and lets the
// next choice of folder apply.
std::optional<std::string> not_blank(const std::optional<std::string>& v) {
  if (!v || util::trim(*v).empty()) return std::nullopt;
  return util::trim(*v);
}

// The folder the engine will walk (the target folder, else the case's
// project folder, else its filing folder) must pass the guards of a case
// folder: a scan of "/" would read the whole file system. Answers the target
// folder to pass on ("~/" expanded), or nothing. A case that cannot be read
// is left to the engine, which answers for it.
std::expected<std::optional<std::string>, std::string> guarded_target(state::AppState& app,
                                                                      const std::string& case_id,
                                                                      const std::optional<std::string>& target_dir) {
  // A given target settles the matter: if it is refused, the error is returned and the case's own
  // folders are not tried instead.
  if (auto target = not_blank(target_dir)) {
    auto folder = db::check_case_folder(*target, app.vault_root);
    if (!folder) return std::unexpected(folder.error());
    return folder->string();
  }
  const auto db_path = app.get_db_path();
  std::error_code ec;
  if (!std::filesystem::exists(db_path, ec)) return std::nullopt;
  auto dirs = db::get_case_all_dirs(db_path, case_id);
  if (!dirs) return std::nullopt;
  auto bound = not_blank(dirs->source_dir);
  // The filing folder counts only when the project folder is absent or blank, so the folder
  // checked here is the one the engine will pick.
  if (!bound) bound = not_blank(dirs->filing_dir);
  if (bound) {
    // Only checked, not passed on: the result stays empty, no --target-dir is added, and the
    // engine finds the folder from the case itself.
    if (auto folder = db::check_case_folder(*bound, app.vault_root); !folder) return std::unexpected(folder.error());
  }
  return std::nullopt;
}

// `target` has two layers: the outer one holds a refusal, the inner one says whether there is a
// folder to pass. Hence `*target` is tested before --target-dir is added, and `**target` is the
// path.
std::expected<util::Json, std::string> run_filing_call(state::AppState& app, const Texts& t, const std::string& case_id,
                                                       const std::optional<std::string>& target_dir) {
  auto target = guarded_target(app, case_id, target_dir);
  if (!target) return std::unexpected(target.error());
  auto cmd = proc_util::python_command(app.python_path);
  cmd.args = {"-m", "core.cli", "--db", app.get_db_path().string(), "--vault-root", app.vault_root.string(),
              t.subcommand, "--case-id", case_id};
  if (*target) {
    cmd.args.push_back("--target-dir");
    cmd.args.push_back(**target);
  }
  cmd.dir(app.vault_root);
  cmd.in = proc_util::Stdio::Null;
  cmd.out = cmd.err = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(cmd);
  if (!child) return std::unexpected(t.start_failed + child.error());
  auto out = proc_util::collect(*child, "");
  // A failure while collecting the output shares the prefix of a failed start; run_failed is kept
  // for an engine that ran and exited with a failure status.
  if (!out) return std::unexpected(t.start_failed + out.error());
  if (!out->status.success()) return std::unexpected(t.run_failed + util::trim(util::from_utf8_lossy(out->err)));
  // The trim removes the line end the engine may print after its value; other text around the
  // value makes the parse fail.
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
