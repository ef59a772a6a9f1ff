// Reading the model's reply: the reply text of a chat-completions answer
// and the per-block translations inside it.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "util/json.h"

namespace translate {

// The text trimmed; when it opens with a fence of three backquotes, the part
// between the fence line and the last closing fence, trimmed. A text with
// no closing fence is answered trimmed, opening fence included.
std::string strip_code_fences(std::string_view text);

// Of the fence-stripped text, the part from the first "{" through the last
// "}" when both exist in that order; else the fence-stripped text.
std::string extract_json_object_slice(std::string_view text);

// `choices[0].message.content` of a chat-completions answer, or "" when any
// of it is missing or the content is not a string.
std::string reply_content(const util::Json& answer);

// Block identifier to translated text, read from the JSON object in the
// reply text: its `translations` (or `blocks` when that key is absent), each
// element's `id` (else `block_id`) and `markdown` (else
// `translated_markdown`, else `text`), both trimmed and both non-empty; a
// later element replaces an earlier one with the same identifier. Empty
// when the reply holds no such object.
std::map<std::string, std::string> read_translations(std::string_view reply_text);

}  // namespace translate
