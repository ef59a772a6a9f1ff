// The case chat job: one question answered by the engine's chat agent
// (`python -m core.chat_agent --config-stdin`) on a thread of its own, each
// agent line relayed as a "chat-event".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state/app_handle.h"
#include "state/app_state.h"
#include "util/json.h"

namespace chat {

struct ChatHistoryMessage {
  static constexpr bool kAllowArray = true;
  std::string role, content;
};
void read_record(util::RecordReader& r, ChatHistoryMessage& in);

struct StartChatRequest {
  static constexpr bool kAllowArray = true;
  std::string case_id;
  std::vector<ChatHistoryMessage> messages;
  std::optional<std::string> thinking;
  std::optional<std::string> current_doc_id;
  std::optional<std::int64_t> current_page_no;
  std::optional<std::string> deliverable_kind;
  std::optional<std::string> ui_lang;
};
void read_record(util::RecordReader& r, StartChatRequest& in);

// The eleven-key configuration written to the agent; `vlm` is the endpoint
// object of the case's model block.
util::Json chat_config(const StartChatRequest& req, const std::filesystem::path& db_path,
                       const std::string& security_level, const util::Json& vlm, const state::VlmSettings& settings);

// Refuses empty messages ("对话消息不能为空"), finds the case, resolves the
// endpoint, registers the job and starts its thread; answers the job
// identifier ("chat_" + 10 hex digits). Failures leave no job; a thread that
// cannot be started answers "无法启动对话任务线程: {system error}".
std::expected<std::string, std::string> spawn_case_chat(const std::shared_ptr<state::AppHandle>& handle,
                                                        state::AppState& app, const StartChatRequest& req);

}  // namespace chat
