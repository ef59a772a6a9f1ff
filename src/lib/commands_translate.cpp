// Page translation commands: a page translated through the case's text
// model endpoint, and the page's cached translation.
#include <algorithm>

#include "db/case_summary.h"
#include "db/page_detail.h"
#include "db/page_translations.h"
#include "lib/commands.h"
#include "translate/language.h"
#include "translate/page_translator.h"

namespace lib {

namespace {

// The complete cached translation of the requested page, or nothing.
std::expected<std::optional<db::PageTranslationResult>, std::string> complete_cache(
    const std::filesystem::path& db_path, const translate::TranslatePageRequest& req, const std::string& code) {
  auto page = db::get_document_page(db_path, req.case_id, req.doc_id, req.page_no);
  if (!page) return std::unexpected(page.error());
  auto cached = db::get_cached_page_translations(db_path, req.case_id, page->page_id, code);
  if (!cached) return std::unexpected(cached.error());
  if (!cached->complete) return std::nullopt;
  return std::move(*cached);
}

Answer translate_document_page(Call& c) {
  auto req = c.args.req<translate::TranslatePageRequest>("req");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  // The language is checked before the vault is touched.
  auto language = translate::target_language_spec(req.target_lang);
  if (!language) return std::unexpected(language.error());
  const auto db_path = c.app.get_db_path();
  if (!req.force) {
    // A translated page opens without endpoint resolution or network access.
    auto cached = complete_cache(db_path, req, language->code);
    if (!cached) return std::unexpected(cached.error());
    if (*cached) return db::to_json(**cached);
  }
  auto cases = db::list_cases(db_path);
  if (!cases) return std::unexpected(cases.error());
  auto it = std::ranges::find(*cases, req.case_id, &db::CaseSummary::id);
  if (it == cases->end()) return std::unexpected("案件不存在: " + req.case_id);
  auto endpoint = c.app.resolve_endpoint(it->security_level, "llm");
  if (!endpoint) return std::unexpected(endpoint.error());
  auto result = translate::translate_document_page_blocking(db_path, *endpoint, req);
  if (!result) return std::unexpected(result.error());
  return db::to_json(*result);
}

Answer get_page_translations(Call& c) {
  auto case_id = c.args.req<std::string>("caseId");
  auto page_id = c.args.req<std::string>("pageId");
  auto target_lang = c.args.req<std::string>("targetLang");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  auto r = db::get_cached_page_translations(c.app.get_db_path(), case_id, page_id, target_lang);
  if (!r) return std::unexpected(r.error());
  return db::to_json(*r);
}

}  // namespace

void register_translate_commands(CommandTable& t) {
  // The whole body runs on the blocking pool, the model request included.
  t["translate_document_page"] = {Shape::Async, translate_document_page, "翻译后台任务异常"};
  t["get_page_translations"] = {Shape::Quick, get_page_translations};
}

}  // namespace lib
