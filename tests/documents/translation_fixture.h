// Helpers of the page translation tests: a fake chat-completions endpoint's
// answers and the endpoints that point at it.
#pragma once

#include <string>

#include "db/page_translations.h"
#include "documents/documents_fixture.h"
#include "state/endpoint.h"
#include "support/fake_http.h"
#include "translate/page_request.h"

namespace translatetest {

using util::Json;

inline constexpr const char* kKey = "sk-live-0123456789abcdef";

// A chat-completions answer whose first choice carries `content`.
inline std::string chat_answer(const Json& content) {
  return Json{{"choices", Json::array({{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}})}}
      .dump();
}

// A reply object naming each pair's block and translation.
inline std::string translations(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  Json list = Json::array();
  for (const auto& [id, text] : pairs) list.push_back({{"id", id}, {"markdown", text}});
  return Json{{"translations", list}}.dump();
}

inline state::ResolvedEndpoint endpoint(std::string base_url, std::string model = "gpt-4o-mini",
                                        std::string key = kKey, std::string provider = "openai_compatible") {
  state::ResolvedEndpoint e;
  e.profile_id = "prof_test";
  e.profile_name = "Test";
  e.provider = std::move(provider);
  e.base_url = std::move(base_url);
  e.api_key = std::move(key);
  e.model = std::move(model);
  return e;
}

// "id=text" of each item of the result, in order.
inline std::vector<std::string> items_of(const db::PageTranslationResult& r) {
  std::vector<std::string> out;
  for (const auto& i : r.items) out.push_back(i.block_id + "=" + i.translated_markdown);
  return out;
}

inline translate::TranslatePageRequest request(std::int64_t page_no = 1, std::string lang = "en", bool force = false) {
  return {"c1", "d1", page_no, std::move(lang), force};
}

}  // namespace translatetest
