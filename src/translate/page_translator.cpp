/*
 * Runs one page translation from start to end on the calling thread. The language, page and cache
 * are settled first, and a complete cache ends the run there unless the request forces a new one.
 * Otherwise the page's units become a prompt, the reply becomes a map from block id to
 * translation, and that map is joined with the units into cache entries. Each step returns its
 * error at once, and saving comes after the request and parsing, so a failure in those leaves the
 * stored translations as they were.
 */
#include "translate/page_translator.h"

#include <map>

#include "db/page_detail.h"
#include "translate/chat_call.h"
#include "translate/language.h"
#include "translate/prompt.h"
#include "translate/reply.h"

namespace translate {

namespace {

// One entry per unit, in unit order; translations of unknown blocks drop out.
std::vector<db::TranslationCacheEntry> cache_entries(const std::vector<TranslationUnit>& units,
                                                     const std::map<std::string, std::string>& translated) {
  // For units A and B and a reply naming A and X, A gets its translation, B its own source, and X
  // is ignored.
  std::vector<db::TranslationCacheEntry> out;
  out.reserve(units.size());
  for (const auto& u : units) {
    auto it = translated.find(u.block_id);
    out.push_back({u.block_id, u.source_hash, it != translated.end() ? it->second : u.source});
  }
  return out;
}

}  // namespace

db::Result<db::PageTranslationResult> translate_document_page_blocking(const std::filesystem::path& db_path,
                                                                       const state::ResolvedEndpoint& endpoint,
                                                                       const TranslatePageRequest& request) {
  auto language = target_language_spec(request.target_lang);
  if (!language) return std::unexpected(language.error());
  // The page found may differ from `page_no`, so later steps use its `page_id`.
  auto page = db::get_document_page(db_path, request.case_id, request.doc_id, request.page_no);
  if (!page) return std::unexpected(page.error());
  if (!request.force) {
    auto cached = db::get_cached_page_translations(db_path, request.case_id, page->page_id, language->code);
    if (!cached) return std::unexpected(cached.error());
    if (cached->complete) return cached;
  }

  const auto units = translation_units(*page);
  if (units.empty())
    return db::PageTranslationResult{request.case_id, page->page_id, language->code, false, true, std::nullopt, {}};

  auto body = chat_body(endpoint, system_prompt(language->description), user_message(*page, units, language->code));
  auto reply = request_page_translation(endpoint, body);
  if (!reply) return std::unexpected(reply.error());
  auto translated = read_translations(*reply);
  // Without structured output, a lone unit can take the whole reply as its text; with two or more,
  // nothing tells which block a passage belongs to.
  if (translated.empty()) {
    if (units.size() != 1) return std::unexpected(std::string("未能从模型输出中解析出结构化译文，请重试。"));
    translated[units.front().block_id] = strip_code_fences(*reply);
  }

  if (auto saved = db::save_page_translations(db_path, request.case_id, page->page_id, language->code, endpoint.model,
                                              cache_entries(units, translated));
      !saved)
    return std::unexpected(saved.error());
  auto fresh = db::get_cached_page_translations(db_path, request.case_id, page->page_id, language->code);
  if (!fresh) return std::unexpected(fresh.error());
  // These entries were just translated, although they are read through the cache.
  fresh->cached = false;
  return fresh;
}

}  // namespace translate
