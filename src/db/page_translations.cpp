/*
 * Reads and writes the cached translations of a page's blocks. Both operations first reduce the
 * requested language to a supported code. Reading joins each block to its cache row, hashes the
 * block's present source text and leaves out entries whose hash no longer matches; writing upserts
 * the given entries in one transaction. The saver's source_hash is stored as given, so an entry is
 * found again only if that hash was taken over the same text that reading derives.
 */
#include "db/page_translations.h"

#include "db/files.h"
#include "db/row.h"
#include "db/vault.h"
#include "util/case_fold.h"
#include "util/text.h"

namespace db {

namespace {

// The normalized code is what the queries bind, so " JA " and "ja" share their cache entries,
// while the error quotes the request as given.
std::expected<std::string, std::string> checked_language(std::string_view requested) {
  std::string code = normalize_translation_language(requested);
  if (!is_translation_language(code)) return std::unexpected("不支持的翻译目标语言: " + std::string(requested));
  return code;
}

// The cache entry of one block row, as read by the page query.
struct StoredEntry {
  // All four fields are absent when the left join found no cache row for the block.
  std::optional<std::string> source_hash;
  std::optional<std::string> translated_markdown;
  std::optional<std::string> model_used;
  std::optional<std::string> updated_at;
};

// An absent column is no error: a block without a cache row gives an empty entry, which is_valid
// then turns down.
Result<StoredEntry> read_entry(const Statement& st) {
  StoredEntry e;
  std::string err;
  const bool ok = row::take(row::opt_text(st, "source_hash"), e.source_hash, err) &&
                  row::take(row::opt_text(st, "translated_markdown"), e.translated_markdown, err) &&
                  row::take(row::opt_text(st, "model_used"), e.model_used, err) &&
                  row::take(row::opt_text(st, "updated_at"), e.updated_at, err);
  if (!ok) return std::unexpected(err);
  return e;
}

// The block's source text; the plain text is read only when the Markdown
// gives none, so a NULL plain text fails only then.
Result<std::string> source_of(const Statement& st) {
  auto markdown = row::opt_text(st, "content_markdown");
  if (!markdown) return std::unexpected(markdown.error());
  // NULL and blank Markdown both end up empty here and lead on to the plain text. This has to stay
  // the same rule as in block_source_text, because the hash is compared over the result.
  std::string md = util::trim(markdown->value_or(""));
  if (!md.empty()) return md;
  auto plain = row::text(st, "content_text");
  if (!plain) return std::unexpected(plain.error());
  return util::trim(*plain);
}

// The presence tests come first because the dereferences after them depend on it. The source
// arrives trimmed, so a change of surrounding white space alone keeps an entry valid. A blank
// translation counts as missing.
bool is_valid(const StoredEntry& e, const std::string& source) {
  return e.source_hash && e.translated_markdown && *e.source_hash == sha256_text_hex(source) &&
         !util::trim(*e.translated_markdown).empty();
}

}  // namespace

util::OrderedJson to_json(const BlockTranslationItem& item) {
  util::OrderedJson j = util::OrderedJson::object();
  j["block_id"] = item.block_id;
  j["translated_markdown"] = item.translated_markdown;
  j["model_used"] = util::or_null(item.model_used);
  j["updated_at"] = util::or_null(item.updated_at);
  return j;
}

util::OrderedJson to_json(const PageTranslationResult& result) {
  util::OrderedJson j = util::OrderedJson::object();
  j["case_id"] = result.case_id;
  j["page_id"] = result.page_id;
  j["target_lang"] = result.target_lang;
  j["cached"] = result.cached;
  j["complete"] = result.complete;
  j["model_used"] = util::or_null(result.model_used);
  util::OrderedJson items = util::OrderedJson::array();
  for (const auto& item : result.items) items.push_back(to_json(item));
  j["items"] = std::move(items);
  return j;
}

// Region tags are not cut off: " JA " becomes "ja", but "zh-CN" becomes "zh-cn", which is not a
// supported code.
std::string normalize_translation_language(std::string_view requested) {
  return util::unicode_lower(util::trim(requested));
}

// The comparison is exact, so the code must be normalized first; "EN" is refused.
bool is_translation_language(std::string_view code) { return code == "zh" || code == "ja" || code == "en"; }

// Blank Markdown falls back too, not just empty Markdown: "  " with plain text "abc " gives "abc".
std::string block_source_text(std::string_view markdown, std::string_view plain_text) {
  std::string md = util::trim(markdown);
  return md.empty() ? util::trim(plain_text) : md;
}

Result<PageTranslationResult> get_cached_page_translations(const std::filesystem::path& db_path,
                                                           std::string_view case_id, std::string_view page_id,
                                                           std::string_view target_lang) {
  auto code = checked_language(target_lang);
  if (!code) return std::unexpected(code.error());
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  // The language condition belongs in the ON clause. In WHERE it would drop blocks without a
  // translation in this language, and they could no longer be counted as missing.
  auto st = conn->query(
      "SELECT b.id, b.content_markdown, b.content_text, t.source_hash, t.translated_markdown, t.model_used, "
      "t.updated_at FROM blocks b "
      "LEFT JOIN page_block_translations t ON t.block_id = b.id AND t.target_lang = ?3 "
      "WHERE b.case_id = ?1 AND b.page_id = ?2 ORDER BY b.block_index ASC, b.rowid ASC",
      case_id, page_id, *code);
  if (!st) return std::unexpected(st.error());

  PageTranslationResult out{std::string(case_id), std::string(page_id), *code, false, false, std::nullopt, {}};
  // Number of blocks with source text. Blank blocks are left out, as they have nothing to
  // translate and must not keep the page from being complete.
  std::size_t counted = 0;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto source = source_of(*st);
    if (!source) return std::unexpected(source.error());
    if (source->empty()) continue;
    // Counted before the entry is judged, so a missing or outdated translation makes the number of
    // items fall behind.
    ++counted;
    auto entry = read_entry(*st);
    if (!entry) return std::unexpected(entry.error());
    if (!is_valid(*entry, *source)) continue;
    auto id = row::text(*st, "id");
    if (!id) return std::unexpected(id.error());
    // Has to come before the push below, which moves the entry's model name away.
    if (!out.model_used && entry->model_used) out.model_used = entry->model_used;
    out.items.push_back({std::move(*id), std::move(*entry->translated_markdown), std::move(entry->model_used),
                         std::move(entry->updated_at)});
  }
  out.cached = !out.items.empty();
  // With three blocks, one blank and one outdated, counted is 2 and there is 1 item, so cached is
  // true and complete false. The test against zero keeps a page without source text from passing
  // as complete.
  out.complete = counted > 0 && counted == out.items.size();
  return out;
}

Status save_page_translations(const std::filesystem::path& db_path, std::string_view case_id,
                              std::string_view page_id, std::string_view target_lang, std::string_view model,
                              const std::vector<TranslationCacheEntry>& entries) {
  auto code = checked_language(target_lang);
  if (!code) return std::unexpected(code.error());
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  // An immediate transaction takes SQLite's write lock at the start, so a competing writer shows
  // up here and not halfway through the entries.
  auto tx = Transaction::immediate(*conn);
  if (!tx) return std::unexpected(tx.error());
  // Prepared once and run for each entry. A conflict changes only hash, text, model and time;
  // page_id and case_id stay as first stored.
  auto st = conn->prepare(
      "INSERT INTO page_block_translations (block_id, page_id, case_id, target_lang, source_hash, "
      "translated_markdown, model_used, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, CURRENT_TIMESTAMP) "
      "ON CONFLICT(block_id, target_lang) DO UPDATE SET source_hash = excluded.source_hash, "
      "translated_markdown = excluded.translated_markdown, model_used = excluded.model_used, "
      "updated_at = CURRENT_TIMESTAMP");
  if (!st) return std::unexpected("保存页面翻译缓存失败: " + st.error());
  for (const auto& e : entries) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // comes before the bind.
    st->reset();
    st->bind_all(e.block_id, page_id, case_id, *code, e.source_hash, e.translated_markdown, model);
    // The transaction rolls back when it goes out of scope uncommitted.
    if (auto r = st->run(); !r) return std::unexpected("保存页面翻译缓存失败: " + r.error());
  }
  return tx->commit();
}

}  // namespace db
