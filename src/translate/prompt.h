// What page translation sends to the chat-completions endpoint: the
// translation units of a page, the fixed system prompt, the user message
// and the request body.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/page_detail.h"
#include "state/endpoint.h"
#include "util/json.h"

namespace translate {

// One block of the page as it is sent and cached.
struct TranslationUnit {
  std::string block_id;
  std::string source;       // the block's source text (db::block_source_text)
  std::string source_hash;  // SHA-256 of the source, lowercase hex
  std::string kind;         // the section key when present, else the block type
};

// The units of the page's blocks in block order; blocks without source text
// have none.
std::vector<TranslationUnit> translation_units(const db::PageDetail& page);

// Which switch turns the model's thinking off.
enum class ThinkingSwitch {
  EnableThinking,  // `enable_thinking`: false (DashScope and Qwen)
  ThinkingObject,  // `thinking`: {"type": "disabled"} (DeepSeek)
  None,
};
ThinkingSwitch thinking_switch(const state::ResolvedEndpoint& endpoint);

// "{base URL without trailing /}/chat/completions".
std::string chat_completions_url(std::string_view base_url);

// The nine-line system prompt naming the target language's description.
std::string system_prompt(std::string_view language_description);

// The user message: the JSON object of the units, the document title, the
// page number and the language code, indented by two spaces, keys sorted,
// no line feed at the end.
std::string user_message(const db::PageDetail& page, const std::vector<TranslationUnit>& units,
                         std::string_view language_code);

// The request body (keys sorted; sent compact).
util::Json chat_body(const state::ResolvedEndpoint& endpoint, std::string system, std::string user);

}  // namespace translate
