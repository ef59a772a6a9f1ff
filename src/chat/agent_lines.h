// The chat agent's output lines and the "chat-event" payload made of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace chat {

struct ChatCitation {
  static constexpr bool kAllowArray = true;
  std::string doc_id, doc_title;
  std::int64_t page_no = 0;
  std::string label;
};
void read_record(util::RecordReader& r, ChatCitation& in);

struct ChatToolTrace {
  static constexpr bool kAllowArray = true;
  std::uint64_t round = 0;
  std::string tool, args, summary;
};
void read_record(util::RecordReader& r, ChatToolTrace& in);

// What the application reads of one agent line; an absent value, or one of
// another type, is nothing.
struct AgentLine {
  std::string event = "info";
  std::optional<std::string> content, reasoning;
  std::optional<std::uint64_t> round;
  std::optional<std::string> tool, args, summary;
  std::optional<std::vector<ChatCitation>> citations;
  std::optional<std::vector<ChatToolTrace>> tool_traces;
  std::optional<std::uint64_t> total_tokens, cached_tokens, elapsed_ms;
  std::optional<std::string> message, deliverable_kind, skill_title;
  // "done" and "error" end the turn.
  bool ends_turn() const { return event == "done" || event == "error"; }
};

// The line read by the rules of the agent's output: nothing for a line that
// is empty, white space only or not one JSON value (read leniently as
// UTF-8); a JSON value that is no object gives an "info" line with no values.
std::optional<AgentLine> read_agent_line(const std::string& raw);

// The "chat-event" payload: the seventeen keys in order, null when absent.
util::OrderedJson chat_event(const std::string& job_id, const std::string& case_id, const AgentLine& line);

// An "error" or "cancelled" event: the identifiers, `event`, `message`, null elsewhere.
util::OrderedJson chat_closing_event(const std::string& job_id, const std::string& case_id, const std::string& event,
                                     const std::string& message);

}  // namespace chat
