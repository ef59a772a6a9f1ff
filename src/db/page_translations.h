// The per-block translation cache of pages: one entry per block and target
// language, kept with the SHA-256 of the block's source text as it was
// translated. An entry counts only while the block's current source text
// still has that hash, so editing a block invalidates its translation.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "util/json.h"

namespace db {

// One valid cached translation of a block.
struct BlockTranslationItem {
  std::string block_id;
  std::string translated_markdown;  // as stored, not trimmed
  std::optional<std::string> model_used;
  std::optional<std::string> updated_at;
};

// The translation of one page into one language.
struct PageTranslationResult {
  std::string case_id;
  std::string page_id;
  std::string target_lang;  // "zh", "ja" or "en"
  bool cached = false;      // at least one item
  // The page has a block with source text and every such block has an item.
  bool complete = false;
  std::optional<std::string> model_used;  // of the first item that names one
  std::vector<BlockTranslationItem> items;  // in block order
};

// Every key in field order, absent values as null.
util::OrderedJson to_json(const BlockTranslationItem& item);
util::OrderedJson to_json(const PageTranslationResult& result);

// One entry to store.
struct TranslationCacheEntry {
  std::string block_id;
  std::string source_hash;
  std::string translated_markdown;
};

// The requested language trimmed of white space and lower-cased; a
// supported one is a code of is_translation_language.
std::string normalize_translation_language(std::string_view requested);
bool is_translation_language(std::string_view code);

// A block's source text: its Markdown trimmed when that is not empty, else
// its plain text trimmed.
std::string block_source_text(std::string_view markdown, std::string_view plain_text);

// The valid cached translation of the page's blocks in `block_index` order.
// Failure: "不支持的翻译目标语言: {requested}" (the argument as given, checked
// before the vault is opened); the open message; the bare database error
// (a block whose Markdown is blank and whose plain text is NULL included).
Result<PageTranslationResult> get_cached_page_translations(const std::filesystem::path& db_path,
                                                           std::string_view case_id, std::string_view page_id,
                                                           std::string_view target_lang);

// Upserts every entry for the page and language with the model name, in
// one write transaction: all entries are kept or none. Failure: the
// language message as above; the open message; the bare error of begin or
// commit; "保存页面翻译缓存失败: {error}" for an entry refused (a deleted
// block, by its foreign key). A failure leaves the table as it was.
Status save_page_translations(const std::filesystem::path& db_path, std::string_view case_id,
                              std::string_view page_id, std::string_view target_lang, std::string_view model,
                              const std::vector<TranslationCacheEntry>& entries);

}  // namespace db
