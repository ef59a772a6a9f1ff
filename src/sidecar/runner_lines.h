// Reading the progress lines of a transcription runner and judging how it
// ended: the running state of one item, the message of each runner event,
// and the failure category of an exit code with its user-facing texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/json.h"

namespace sidecar {

// What the lines of one runner have said so far.
struct RunnerLineState {
  std::optional<std::uint64_t> last_total;  // kept until a line brings a usable one
  std::uint64_t token_sum = 0;
  std::uint32_t moderation_pages = 0;
  std::optional<std::string> last_failure_category;
};

// One line as it is announced ("transcribing", event, numbers, message).
struct RunnerLineEvent {
  std::string event;
  std::optional<std::uint64_t> page;
  std::optional<std::uint64_t> total;  // the last total after this line
  std::optional<std::uint64_t> elapsed_ms;
  std::uint64_t total_tokens = 0;  // the token sum after this line
  std::string message;
};

// Folds one parsed line (any JSON value; a non-object reads as an event
// "info" without numbers) into the state and returns its announcement.
RunnerLineEvent apply_runner_line(RunnerLineState& state, const util::Json& line);

// The failure category of a runner that did not succeed: 5 is a network
// failure, 6 a refused key or model, any other code the last category the
// lines named, else "RUNNER_EXIT_<code>" (-1 for a signal).
std::string runner_failure_category(int exit_code, const std::optional<std::string>& last_category);

// The event message and the optional detail of a failure category; other
// categories read "解析失败 (<category>): <trimmed error output>".
struct CategoryTexts {
  std::string message;
  std::optional<std::string> detail;
};
CategoryTexts failure_category_texts(const std::string& category, const std::string& error_output);

inline constexpr const char* kNetworkError = "NETWORK_ERROR";
inline constexpr const char* kAuthOrModelError = "AUTH_OR_MODEL_ERROR";
// A write the disk refused (the engine's message names the place).
inline constexpr const char* kOutputUnwritable = "OUTPUT_UNWRITABLE";

}  // namespace sidecar
