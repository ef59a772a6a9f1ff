/*
 * Turns a chat-completions answer into a map of translated blocks, tolerating the loose shapes in
 * which a model may wrap its JSON. reply_content picks the reply text out of the answer;
 * read_translations takes such a text, cuts it down through extract_json_object_slice, which
 * itself calls strip_code_fences, then parses it and collects the pairs. Missing or mistyped parts
 * give an empty string or map, not an error, so a caller learns of an untranslated block only by
 * its absence from the map.
 */
#include "translate/reply.h"

#include "util/text.h"

namespace translate {

namespace {

constexpr std::string_view kFence = "```";

// The first of the keys that the object has (a null value counts), or null.
const util::Json* first_member(const util::Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return nullptr;
  for (auto key : keys) {
    auto it = object.find(key);
    if (it != object.end()) return &*it;
  }
  return nullptr;
}

std::string trimmed_text_of(const util::Json* v) {
  return v != nullptr && v->is_string() ? util::trim(v->get_ref<const std::string&>()) : std::string();
}

}  // namespace

std::string strip_code_fences(std::string_view text) {
  const std::string trimmed = util::trim(text);
  if (!trimmed.starts_with(kFence)) return trimmed;
  std::string_view rest = std::string_view(trimmed).substr(kFence.size());
  // Drops the rest of the fence line, such as a language tag. With no line feed nothing is
  // dropped, so "```{}```" still yields "{}".
  if (auto nl = rest.find('\n'); nl != std::string_view::npos) rest.remove_prefix(nl + 1);
  auto close = rest.rfind(kFence);
  if (close == std::string_view::npos) return trimmed;
  return util::trim(rest.substr(0, close));
}

std::string extract_json_object_slice(std::string_view text) {
  std::string stripped = strip_code_fences(text);
  auto open = stripped.find('{');
  auto close = stripped.rfind('}');
  // Prose around the object is cut off: "Result: {..} done" becomes "{..}". Text without such a
  // pair goes on unchanged and is left for the parser to refuse.
  if (open == std::string::npos || close == std::string::npos || close <= open) return stripped;
  return stripped.substr(open, close - open + 1);
}

std::string reply_content(const util::Json& answer) {
  const util::Json* choices = first_member(answer, {"choices"});
  if (choices == nullptr || !choices->is_array() || choices->empty()) return "";
  const util::Json* message = first_member((*choices)[0], {"message"});
  const util::Json* content = message != nullptr ? first_member(*message, {"content"}) : nullptr;
  return content != nullptr && content->is_string() ? content->get<std::string>() : "";
}

std::map<std::string, std::string> read_translations(std::string_view reply_text) {
  std::map<std::string, std::string> out;
  // Repeated keys are taken as a JSON parser takes them: the last one wins.
  auto parsed = util::parse_json_checked(extract_json_object_slice(reply_text), util::kMaxJsonDepth, false);
  if (!parsed) return out;
  const util::Json* list = first_member(*parsed, {"translations", "blocks"});
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& item : *list) {
    // An element with a missing, non-string or blank identifier or text is skipped alone; the
    // others are still read.
    std::string id = trimmed_text_of(first_member(item, {"id", "block_id"}));
    std::string text = trimmed_text_of(first_member(item, {"markdown", "translated_markdown", "text"}));
    if (!id.empty() && !text.empty()) out[std::move(id)] = std::move(text);
  }
  return out;
}

}  // namespace translate
