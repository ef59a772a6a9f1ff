// The one-shot engine call: `core.cli` run once in the data root, its one
// JSON answer read when it ends, every failure one message "<prefix>: <detail>".
// Every engine operation that answers a single value goes through here, so
// the command line, the streams, the output bounds of proc_util and the
// masking of keys exist once.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "util/json.h"
#include "util/text.h"

namespace sidecar {

// The messages of one operation: each failure is "<prefix>: <detail>".
struct EngineTexts {
  std::string start_failed;  // the process could not be started: the system's error text
  std::string wait_failed;   // its outputs could not be collected (empty: start_failed)
  std::string run_failed;    // it failed: its standard error, trimmed
  bool reduce = false;       // ... reduced by format_clean_python_error instead
  std::string parse_failed;  // its output is not the expected JSON: the reader's reason
  bool echo_output = false;  // ... followed by " (<the whole standard output>)"
};

struct EngineCall {
  std::string subcommand;
  std::vector<std::string> args;      // after the sub-command, as given ("--case-id", id, flags)
  std::optional<util::Json> input{};  // written compact to standard input; none: empty input
  bool pythonpath = false;            // PYTHONPATH = the data root
  bool vault_root = true;             // "--vault-root <data root>" after "--db <db>"
};

// One run to its end: whether it ended normally with code 0, and its
// outputs decoded leniently. Only a failed start or wait is a message
// (start_failed, wait_failed).
struct EngineRun {
  bool success = false;
  std::string out;
  std::string err;
};
std::expected<EngineRun, std::string> run_engine_process(state::AppState& app, const EngineCall& call,
                                                        const EngineTexts& texts);

// Runs `<python> -m core.cli --db DB [--vault-root ROOT] <sub> <args...>` to
// its end and answers its standard output, decoded leniently (not trimmed).
// The keys inside `input` (and those the application holds) are masked in
// every message.
std::expected<std::string, std::string> run_engine_text(state::AppState& app, const EngineCall& call,
                                                        const EngineTexts& texts);

// The same, the output read as exactly one JSON value (white space around
// it allowed; a repeated key takes the last value).
std::expected<util::Json, std::string> run_engine_json(state::AppState& app, const EngineCall& call,
                                                       const EngineTexts& texts);

// The same, the output read strictly as one record T (util::parse_record).
template <util::Record T>
std::expected<T, std::string> run_engine_record(state::AppState& app, const EngineCall& call,
                                                const EngineTexts& texts);

// The failure message of a parse: "<parse_failed>: <reason>" with the output
// echoed when the texts say so, keys masked. Used by run_engine_record.
std::string engine_parse_failure(const EngineTexts& texts, const std::string& reason, const std::string& output,
                                 const EngineCall& call);

template <util::Record T>
std::expected<T, std::string> run_engine_record(state::AppState& app, const EngineCall& call,
                                                const EngineTexts& texts) {
  auto out = run_engine_text(app, call, texts);
  if (!out) return std::unexpected(std::move(out.error()));
  auto record = util::parse_record<T>(util::trim(*out));
  if (!record) return std::unexpected(engine_parse_failure(texts, record.error(), *out, call));
  return std::move(*record);
}

}  // namespace sidecar
