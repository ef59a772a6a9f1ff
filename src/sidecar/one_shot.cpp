/*
 * Runs one engine command to its end and returns its standard output as text or as parsed JSON.
 * run_engine_json builds on run_engine_text, which starts the process, feeds it the optional JSON
 * input and collects both outputs. The error messages made here pass through `masked` before they
 * leave, since engine output or a start error may repeat a key.
 */
#include "sidecar/one_shot.h"

#include "proc_util/io.h"
#include "proc_util/python.h"
#include "sidecar/engine.h"
#include "util/secret_mask.h"

namespace sidecar {

namespace {

// The keys handed to the engine and every key the application holds.
std::vector<std::string> call_secrets(const EngineCall& call) {
  // Gathered anew for each message, so keys held at that moment are covered. The input's own
  // values are added because a call may carry a key the application does not hold.
  std::vector<std::string> secrets = util::held_secrets();
  if (call.input) {
    auto own = util::secret_values(*call.input);
    secrets.insert(secrets.end(), own.begin(), own.end());
  }
  return secrets;
}

std::string masked(const EngineCall& call, const std::string& text) { return util::mask_secrets(text, call_secrets(call)); }

proc_util::Command engine_command(state::AppState& app, const EngineCall& call) {
  auto cmd = proc_util::python_command(app.python_path);
  // Order matters: --db and --vault-root belong to the program and precede the subcommand, while
  // the call's own arguments follow it.
  cmd.args = {"-m", "core.cli", "--db", app.get_db_path().string()};
  if (call.vault_root) {
    cmd.arg("--vault-root");
    cmd.arg(app.vault_root.string());
  }
  cmd.arg(call.subcommand);
  cmd.args.insert(cmd.args.end(), call.args.begin(), call.args.end());
  if (call.pythonpath) cmd.env("PYTHONPATH", app.vault_root.string());
  cmd.dir(app.vault_root);
  // Without input the engine gets the null device, so a read ends at once instead of waiting.
  cmd.in = call.input ? proc_util::Stdio::Pipe : proc_util::Stdio::Null;
  cmd.out = cmd.err = proc_util::Stdio::Pipe;
  return cmd;
}

}  // namespace

std::expected<std::string, std::string> run_engine_text(state::AppState& app, const EngineCall& call,
                                                        const EngineTexts& texts) {
  auto child = proc_util::spawn(engine_command(app, call));
  if (!child) return std::unexpected(masked(call, texts.start_failed + ": " + child.error()));
  // Written from its own thread while the outputs are read (proc_util::collect).
  auto output = proc_util::collect(*child, call.input ? util::dump_compact(*call.input) : std::string());
  if (!output) {
    // A call that sets no wait_failed text reports this failure with its start_failed text.
    const std::string& prefix = texts.wait_failed.empty() ? texts.start_failed : texts.wait_failed;
    return std::unexpected(masked(call, prefix + ": " + output.error()));
  }
  if (!output->status.success()) {
    const std::string err = util::from_utf8_lossy(output->err);
    // With `reduce` the error output goes through format_clean_python_error; otherwise it is
    // trimmed and appended whole. Masking comes last, over the finished message.
    return std::unexpected(masked(call, texts.reduce ? format_clean_python_error(texts.run_failed, err)
                                                     : texts.run_failed + ": " + util::trim(err)));
  }
  return util::from_utf8_lossy(output->out);
}

std::string engine_parse_failure(const EngineTexts& texts, const std::string& reason, const std::string& output,
                                 const EngineCall& call) {
  std::string message = texts.parse_failed + ": " + reason;
  // The echoed output may contain keys, so it is added before masking.
  if (texts.echo_output) message += " (" + output + ")";
  return masked(call, message);
}

std::expected<util::Json, std::string> run_engine_json(state::AppState& app, const EngineCall& call,
                                                       const EngineTexts& texts) {
  auto out = run_engine_text(app, call, texts);
  // Already masked by run_engine_text, so it is passed on unchanged.
  if (!out) return std::unexpected(std::move(out.error()));
  // Nesting is limited by kMaxJsonDepth, while repeated member names are accepted. Only the parser
  // sees the trimmed text; a failure message gets the output as printed.
  auto value = util::parse_json_checked(util::trim(*out), util::kMaxJsonDepth, /*unique_keys=*/false);
  if (!value) return std::unexpected(engine_parse_failure(texts, value.error().message, *out, call));
  return std::move(*value);
}

}  // namespace sidecar
