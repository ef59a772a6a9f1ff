/*
 * Builds what is sent to the chat endpoint for one page. Blocks are reduced to units with source
 * text, the units are written as JSON into the user message, and the system prompt fixes the JSON
 * shape of the answer. The block id ties it together: it goes out with each unit and must come
 * back unchanged for the translation to be matched. The request body then joins both messages with
 * the model settings and a thinking switch chosen from the endpoint.
 */
#include "translate/prompt.h"

#include "db/files.h"
#include "db/page_translations.h"
#include "util/case_fold.h"

namespace translate {

namespace {

constexpr int kMaxReplyTokens = 8192;
constexpr double kTemperature = 0.1;

bool contains(const std::string& text, std::string_view word) { return text.find(word) != std::string::npos; }

}  // namespace

std::vector<TranslationUnit> translation_units(const db::PageDetail& page) {
  std::vector<TranslationUnit> out;
  for (const auto& b : page.blocks) {
    std::string source = db::block_source_text(b.content_markdown, b.content_text);
    // Blocks without source text are never sent or cached; a page made only of them yields no
    // units and so no request.
    if (source.empty()) continue;
    // Hashed before the next line moves `source` away.
    std::string hash = db::sha256_text_hex(source);
    out.push_back({b.block_id, std::move(source), std::move(hash), b.section_key.value_or(b.block_type)});
  }
  return out;
}

// The first match wins, and the URL counts as much as the model: a "deepseek" model behind a
// "dashscope" URL gets EnableThinking. Lower-casing all three makes the tests ignore case.
ThinkingSwitch thinking_switch(const state::ResolvedEndpoint& endpoint) {
  const std::string url = util::unicode_lower(endpoint.base_url);
  const std::string model = util::unicode_lower(endpoint.model);
  const std::string provider = util::unicode_lower(endpoint.provider);
  if (contains(url, "dashscope") || model.starts_with("qwen") || contains(provider, "qwen"))
    return ThinkingSwitch::EnableThinking;
  if (contains(url, "deepseek") || model.starts_with("deepseek") || model.starts_with("uc-"))
    return ThinkingSwitch::ThinkingObject;
  return ThinkingSwitch::None;
}

// Trailing slashes are dropped first, so a base ending in "/v1//" gives "/v1/chat/completions".
std::string chat_completions_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + "/chat/completions";
}

std::string system_prompt(std::string_view language_description) {
  std::string p;
  p += "你是一位精通多国法律实务的专业法律证据翻译专家。\n";
  p += "请将用户提供的卷宗页面各文本块（来源语言自动识别，可能包含多种语言混排）逐块完整、精准地翻译为【";
  p += language_description;
  p += "】。\n";
  p += "\n";
  p += "严格遵守以下铁律：\n";
  p += "1. 只输出合法的 JSON 对象，格式严格为：{\"translations\": [{\"id\": \"原块id\", \"markdown\": \"译文Markdown\"}]}，"
       "不要输出任何额外解释。\n";
  // Ids must survive literally, since translations are looked up by exact block id.
  p += "2. 保持输入块的 `id` 数量与顺序 100% 一致，绝不遗漏、合并或改写 `id`。\n";
  p += "3. 100% 保留原有的 Markdown 结构（标题层级 `###`、GFM 表格行列 `| ... |`、加粗、列表、换行）。"
       "若某块仅为「无 / None / なし」，译为对应目标语言的「无 / None / なし」。\n";
  p += "4. 所有金额数字、银行账号、证件号、案号、ISO 日期必须逐字精确保留，不得四舍五入或改动。\n";
  p += "5. 原文若含有 `[无法辨认]`、`[判読不能]`、`[illegible]`、`（存疑）` 等证据存疑标记，"
       "请在译文对应位置原样保留或译为对应语种的同等方括号标记。";
  return p;
}

std::string user_message(const db::PageDetail& page, const std::vector<TranslationUnit>& units,
                         std::string_view language_code) {
  util::Json blocks = util::Json::array();
  for (const auto& u : units) blocks.push_back({{"id", u.block_id}, {"markdown", u.source}, {"section", u.kind}});
  // `page_no` is the number of the page actually read, which can differ from the one requested.
  util::Json message = {{"blocks", std::move(blocks)},
                        {"doc_title", page.doc_title},
                        {"page_no", page.seq_page_num},
                        {"target_language", std::string(language_code)}};
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default would throw.
  return message.dump(2, ' ', false, util::Json::error_handler_t::replace);
}

util::Json chat_body(const state::ResolvedEndpoint& endpoint, std::string system, std::string user) {
  util::Json messages = util::Json::array();
  messages.push_back(util::Json{{"role", "system"}, {"content", std::move(system)}});
  messages.push_back(util::Json{{"role", "user"}, {"content", std::move(user)}});
  util::Json body = util::Json::object();
  body["model"] = endpoint.model;
  body["temperature"] = kTemperature;
  body["max_tokens"] = kMaxReplyTokens;
  body["messages"] = std::move(messages);
  // Both switches turn thinking off, each in its own field; for None neither field is sent.
  switch (thinking_switch(endpoint)) {
    case ThinkingSwitch::EnableThinking: body["enable_thinking"] = false; break;
    case ThinkingSwitch::ThinkingObject: body["thinking"] = {{"type", "disabled"}}; break;
    case ThinkingSwitch::None: break;
  }
  return body;
}

}  // namespace translate
