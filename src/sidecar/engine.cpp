/*
 * Runs the engine as a child process, turns its output lines into progress calls and folds each
 * way a run can end into one result or error text. In a stage run the child is stored in the
 * JobControl before any output is read, so that a cancel from another thread can find it. The
 * calling thread then reads standard output while a writer and a drainer handle the other two
 * pipes. When output ends the child is taken back from the control, and whoever holds it at that
 * point is the one to wait for it.
 */
#include "sidecar/engine.h"

#include <system_error>

#include "proc_util/io.h"
#include "proc_util/python.h"
#include "sidecar/one_shot.h"
#include "util/secret_mask.h"
#include "util/text.h"

namespace sidecar {

namespace {

// A negative, fractional, textual or missing value gives nothing instead of an error: {"done": 3,
// "total": -1} yields a done of 3 and no total.
std::optional<std::uint64_t> non_negative_integer(const util::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

void relay_line(const std::string& raw, const StageProgress& progress) {
  // Lines that are not valid UTF-8 are read lossily rather than ending the run.
  std::string line = util::trim(util::from_utf8_lossy(raw));
  if (line.empty()) return;
  util::Json v = util::parse_json_lenient(line);
  // Output that is not JSON, such as a stray print from a library, is dropped without a progress
  // call.
  if (v.is_discarded()) return;
  std::string message = "处理中…";
  std::optional<std::uint64_t> done, total, tokens;
  // A JSON value that is not an object is still relayed, with the default message and no counts.
  if (v.is_object()) {
    auto m = v.find("message");
    if (m != v.end() && m->is_string()) message = m->get<std::string>();
    done = non_negative_integer(v, "done");
    total = non_negative_integer(v, "total");
    tokens = non_negative_integer(v, "total_tokens");
  }
  progress("running", done, total, tokens, std::move(message));
}

}  // namespace

// Text that becomes empty here makes run_cli_stage fall back to the message naming the exit code.
std::string stage_error_text(const std::string& raw) { return util::is_valid_utf8(raw) ? raw : std::string(); }

std::expected<void, std::string> run_cli_stage(const std::shared_ptr<state::JobControl>& control,
                                               const std::filesystem::path& python,
                                               const std::filesystem::path& vault_root,
                                               const std::filesystem::path& db_path,
                                               const std::string& subcommand, const std::string& case_id,
                                               const std::string& mode, const std::optional<std::string>& config,
                                               const StageProgress& progress) {
  auto cmd = proc_util::python_command(python);
  cmd.args = {"-m", "core.cli", "--db", db_path.string(), "--vault-root", vault_root.string(), subcommand,
              "--case-id", case_id, "--mode", mode, "--event-stream"};
  if (config) cmd.arg("--config-stdin");
  cmd.dir(vault_root);
  cmd.in = config ? proc_util::Stdio::Pipe : proc_util::Stdio::Null;
  cmd.out = proc_util::Stdio::Pipe;
  cmd.err = proc_util::Stdio::Pipe;

  auto started = proc_util::spawn(cmd);
  if (!started) return std::unexpected("无法启动分析引擎 (" + subcommand + "): " + started.error());
  proc_util::Child& child = *started;

  // The pipes must be taken before the next step moves the child into the control; `child` may not
  // be used after that.
  proc_util::Fd in = child.take_stdin();
  proc_util::Fd out = child.take_stdout();
  proc_util::Fd err = child.take_stderr();
  control->set_child(std::move(child));
  // A cancel that arrived before the child was in its slot had nothing to stop, so it is repeated
  // now.
  if (control->cancelled.load()) control->cancel();

  // The configuration is written from its own thread while output is read,
  // so a large configuration never deadlocks against a chatty engine.
  proc_util::StdinWriter writer;
  // Standard error is drained on its own thread too; otherwise an engine filling that pipe would
  // block while this thread waits for its standard output.
  proc_util::Drainer drainer;
  try {
    writer = proc_util::StdinWriter(std::move(in), config.value_or(std::string()));
    drainer = proc_util::Drainer(std::move(err));
  } catch (const std::system_error& e) {
    // The child already belongs to the control here, so it has to be stopped through the control
    // and not through the local reference.
    kill_and_reap(*control);
    return std::unexpected(std::string(kAnalysisThreadFailure) + e.what());
  }

  // Whatever the engine echoes of the keys it was given never leaves here.
  const std::vector<std::string> secrets = config ? util::secret_values_in_text(*config) : std::vector<std::string>{};
  const StageProgress masked = [&](const std::string& stage, auto done, auto total, auto tokens, std::string message) {
    progress(stage, done, total, tokens, util::mask_secrets(message, secrets));
  };
  proc_util::LineReader reader(out.get());
  while (auto line = reader.next()) {
    // Checked after the read, so a line that arrives once the job is cancelled is not relayed.
    if (control->cancelled.load()) break;
    relay_line(*line, masked);
  }
  // Closes the read end before waiting. After an early break, an engine that is still writing gets
  // a broken pipe instead of blocking on a full one, which would leave the wait below hanging.
  out.reset();

  auto taken = control->take_child();
  // An empty slot means the child was taken elsewhere, which counts as a cancel. The helpers are
  // detached because joining them could block for as long as the pipes stay open.
  if (!taken) {
    writer.detach();
    drainer.detach();
    return std::unexpected(kCancelled);
  }
  // After an overlong line nobody reads the output any more, so the engine is killed to let the
  // wait end.
  if (reader.too_long()) taken->kill();
  auto status = taken->wait();
  writer.join();
  if (!status) return std::unexpected(status.error());
  std::string err_text = util::mask_secrets(util::trim(stage_error_text(drainer.join())), secrets);
  // The order matters: a killed engine also reports a failed exit, so a cancel and then an
  // overlong line are tested before the status, or they would show up as a bare exit code.
  if (control->cancelled.load()) return std::unexpected(kCancelled);
  if (reader.too_long()) return std::unexpected(proc_util::line_too_long_text());
  if (status->success()) return {};
  if (!err_text.empty()) return std::unexpected(err_text);
  return std::unexpected("分析子进程异常退出 (code=" + std::to_string(status->code) + ")");
}

// Taking the child empties the slot, so a second call does nothing. The wait is needed even after
// a kill, to leave no zombie process.
void kill_and_reap(state::JobControl& control) {
  if (auto child = control.take_child()) {
    child->kill();
    (void)child->wait();
  }
}

std::expected<util::Json, std::string> run_deliverable_cli_json(state::AppState& app, const std::string& subcommand,
                                                                const std::vector<std::string>& extra_args,
                                                                const util::Json& payload,
                                                                const std::string& prefix) {
  EngineCall call{subcommand, extra_args, payload};
  call.args.push_back("--config-stdin");
  // One prefix serves a failed start, wait and run; only unreadable output gets its own longer
  // text.
  return run_engine_json(app, call, {prefix, prefix, prefix, false, prefix + "（JSON 解析失败）", false});
}

// Each meaningful line replaces the one before it, so the last wins: a traceback ending in
// "ValueError: bad id" becomes "<prefix>: ValueError: bad id", with its File and caret lines
// passed over.
std::string format_clean_python_error(const std::string& prefix, const std::string& error_output) {
  std::string trimmed = util::trim(error_output);
  if (trimmed.empty()) return prefix + ": 子进程未返回错误详情";
  std::string lower = util::ascii_lower(trimmed);
  // Searched in the whole text and in any letter case, before the reduction to one line, because
  // the lock message need not be on the last line.
  if (lower.find("database is locked") != std::string::npos ||
      lower.find("database table is locked") != std::string::npos)
    return prefix + ": 案件数据库正忙（后台任务正在写入），请稍候几秒再试";

  std::string detail;
  std::size_t pos = 0;
  while (pos <= trimmed.size()) {
    std::size_t nl = trimmed.find('\n', pos);
    std::string line = util::trim(trimmed.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    bool only_markers = line.find_first_not_of(" ^~") == std::string::npos;
    if (!line.empty() && !line.starts_with("Traceback (most recent call last):") && !line.starts_with("File \"") &&
        !only_markers)
      detail = line;
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  // When each line was passed over, the whole trimmed text is shown so that the message is not
  // empty.
  return prefix + ": " + (detail.empty() ? trimmed : detail);
}

}  // namespace sidecar
