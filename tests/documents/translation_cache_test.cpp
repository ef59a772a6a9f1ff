// The page translation cache: which stored entries count for a page, how a
// store replaces them, and that a refused store keeps nothing.
#include "db/files.h"
#include "db/page_translations.h"
#include "documents/translation_fixture.h"

namespace {

using namespace doctest;
using translatetest::items_of;
using db::TranslationCacheEntry;

// A row of page_block_translations written as it stands.
struct Stored {
  std::string block;
  std::string lang;
  // SHA-256 in hex of the source text the translation was made from. The entry counts while this
  // equals the hash of the block's present text.
  std::string hash;
  std::string text;
  // Without a value the row has no model, and its item carries a null model_used.
  std::optional<std::string> model;
};

// Bypasses save_page_translations, so a test can plant a stale hash, an upper-case hash or a blank
// translation. The block has to be in the vault first, because the table refers to it by foreign
// key.
void put(const DocVault& v, const Stored& s) {
  v.run("INSERT INTO page_block_translations (block_id, page_id, case_id, target_lang, source_hash, "
        "translated_markdown, model_used) VALUES (?1, 'p1', 'c1', ?2, ?3, ?4, ?5)",
        s.block, s.lang, s.hash, s.text, s.model);
}

// Pass the source text without outer white space. The cache trims a block before hashing it, so a
// block of " \n一\t" still matches hash("一").
std::string hash(const std::string& text) { return db::sha256_text_hex(text); }

std::string upper(std::string s) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative char values
  // other than EOF.
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

TEST(TranslationCache, WhichEntriesCount) {
  struct Case {
    const char* name;
    std::vector<BlockSpec> blocks;
    std::vector<Stored> stored;
    // "id=text" in block order; an empty list also means that cached must be false.
    std::vector<std::string> want_items;
    // True when at least one block has text and each block with text has an entry that counts.
    bool want_complete;
    // The model of the first counting entry, in block order, that names one.
    std::optional<std::string> want_model;
  };
  // In the first case the row of b2 is stored before that of b1, yet the model is m1, because
  // block index decides and not insertion order. In the edited case b2 now reads 二改 while its row
  // holds the hash of 二, so just b1 is served and the page is incomplete. The white space case
  // trims the source for hashing, U+3000 included, but hands back the stored " one\n" unchanged.
  const Case cases[] = {
      {"every block translated",
       {{"b1", "p1", 0, "一"}, {"b2", "p1", 1, "二"}},
       {{"b2", "en", hash("二"), "two", "m2"}, {"b1", "en", hash("一"), "one", "m1"}},
       {"b1=one", "b2=two"}, true, "m1"},
      {"block edited after its translation",
       {{"b1", "p1", 0, "一"}, {"b2", "p1", 1, "二改"}},
       {{"b1", "en", hash("一"), "one", "m"}, {"b2", "en", hash("二"), "two", "m"}},
       {"b1=one"}, false, "m"},
      {"white space added at the ends only",
       {{"b1", "p1", 0, " \n一\t", std::string("\u3000一  ")}},
       {{"b1", "en", hash("一"), " one\n", "m"}},
       {"b1= one\n"}, true, "m"},
      {"translation of white space only",
       {{"b1", "p1", 0, "一"}},
       {{"b1", "en", hash("一"), " \n\t", "m"}},
       {}, false, std::nullopt},
      {"hash in upper case",
       {{"b1", "p1", 0, "一"}},
       {{"b1", "en", upper(hash("一")), "one", "m"}},
       {}, false, std::nullopt},
      {"entry of another language",
       {{"b1", "p1", 0, "一"}},
       {{"b1", "ja", hash("一"), "ichi", "m"}},
       {}, false, std::nullopt},
      {"model from the first entry that names one",
       {{"b1", "p1", 0, "一"}, {"b2", "p1", 1, "二"}},
       {{"b1", "en", hash("一"), "one", std::nullopt}, {"b2", "en", hash("二"), "two", "second"}},
       {"b1=one", "b2=two"}, true, "second"},
      {"blank Markdown served by the plain text",
       {{"b1", "p1", 0, "一", std::string(" \n\t ")}},
       {{"b1", "en", hash("一"), "one", "m"}},
       {"b1=one"}, true, "m"},
      {"Markdown preferred to the plain text",
       {{"b1", "p1", 0, "plain", std::string("**md**")}},
       {{"b1", "en", hash("plain"), "one", "m"}},
       {}, false, std::nullopt},
      {"blank blocks are not counted",
       {{"b1", "p1", 0, "  "}, {"b2", "p1", 1, "二"}},
       {{"b2", "en", hash("二"), "two", "m"}},
       {"b2=two"}, true, "m"},
      {"page whose blocks are all blank", {{"b1", "p1", 0, " \n"}}, {}, {}, false, std::nullopt},
      {"page without blocks", {}, {}, {}, false, std::nullopt},
      {"blocks of another page are not read",
       {{"b1", "p1", 0, "一"}, {"x1", "p2", 0, "他页"}},
       {{"b1", "en", hash("一"), "one", "m"}},
       {"b1=one"}, true, "m"},
  };
  // A fresh vault for each case keeps rows of one case from counting in the next. Both pages are
  // added before the blocks, since one case puts a block on p2.
  for (const auto& c : cases) {
    DocVault v;
    v.add_page({"p1"});
    v.add_page({"p2", "d1", 2});
    for (const auto& b : c.blocks) v.add_block(b);
    for (const auto& s : c.stored) put(v, s);
    auto r = db::get_cached_page_translations(v.db(), "c1", "p1", "en");
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(items_of(*r), c.want_items) << c.name;
    // One counting entry is enough for cached, even on an incomplete page.
    EXPECT_EQ(r->cached, !c.want_items.empty()) << c.name;
    EXPECT_EQ(r->complete, c.want_complete) << c.name;
    EXPECT_EQ(r->model_used, c.want_model) << c.name;
    EXPECT_EQ(r->target_lang, "en");
  }
}

// The block with the higher index goes in first, and so does its entry, so insertion order would
// give b9 before b1.
TEST(TranslationCache, ItemsFollowBlockIndexAndKeepStoredValues) {
  DocVault v;
  v.add_page({"p1"});
  v.add_block({"b9", "p1", 2, "后"});
  v.add_block({"b1", "p1", 1, "前"});
  put(v, {"b9", "zh", hash("后"), "after", std::nullopt});
  put(v, {"b1", "zh", hash("前"), "before", "m"});
  // A fixed time lets the JSON of b1 be compared as literal text. The row of b9 keeps the time the
  // database gave it, which is why that value is read back from the result below.
  v.exec("UPDATE page_block_translations SET updated_at = '2024-05-06 07:08:09' WHERE block_id = 'b1'");
  auto r = db::get_cached_page_translations(v.db(), "c1", "p1", "zh");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(util::dump_compact(db::to_json(*r)),
            R"({"case_id":"c1","page_id":"p1","target_lang":"zh","cached":true,"complete":true,"model_used":"m",)"
            R"("items":[{"block_id":"b1","translated_markdown":"before","model_used":"m","updated_at":"2024-05-06 07:08:09"},)"
            R"({"block_id":"b9","translated_markdown":"after","model_used":null,"updated_at":)" +
                util::dump_compact(util::Json(r->items[1].updated_at.value_or("?"))) + "}]}");
}

TEST(TranslationCache, LanguageIsCheckedBeforeTheVaultIsOpened) {
  DocVault v;
  v.add_page({"p1"});
  v.add_block({"b1", "p1", 0, "一"});
  put(v, {"b1", "zh", hash("一"), "一译", "m"});
  // "ZH " is trimmed and lower-cased before the lookup, and the result reports the normalised
  // "zh".
  auto zh = db::get_cached_page_translations(v.db(), "c1", "p1", "ZH ");
  ASSERT_TRUE(zh) << zh.error();
  EXPECT_EQ(zh->target_lang, "zh");
  EXPECT_EQ(items_of(*zh), std::vector<std::string>{"b1=一译"});

  // Neither the file nor its directory exists. Opening the vault first would give a different
  // error, so getting the language error proves the order of the checks. The message quotes the
  // language as passed in, with its spaces and capitals.
  const std::filesystem::path missing = v.tmp().path() / "nowhere" / "tessorin.db";
  EXPECT_EQ(error_of(db::get_cached_page_translations(missing, "c1", "p1", "de ")), "不支持的翻译目标语言: de ");
  EXPECT_EQ(error_of(db::save_page_translations(missing, "c1", "p1", " FR", "m", {})), "不支持的翻译目标语言:  FR");
  // The refused calls must not create the directory either.
  EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));
}

TEST(TranslationCache, StoringAgainReplacesEachEntry) {
  DocVault v;
  v.add_page({"p1"});
  v.add_block({"b1", "p1", 0, "一"});
  v.add_block({"b2", "p1", 1, "二"});
  ASSERT_TRUE(db::save_page_translations(v.db(), "c1", "p1", "en", "first",
                                         {{"b1", hash("一"), "one"}, {"b2", hash("二"), "two"}}));
  // Moves both times far back. The stored time has a resolution of one second, so two saves in
  // quick succession could carry equal times and the strict comparison below would fail.
  v.exec("UPDATE page_block_translations SET updated_at = '2000-01-01 00:00:00'");
  // "En" has to reach the row stored under "en"; otherwise a third row would appear.
  ASSERT_TRUE(db::save_page_translations(v.db(), "c1", "p1", "En", "second", {{"b1", hash("一"), "ONE"}}));
  // The flag after the model is 1 if the row was written since the times were moved back. b1 gives
  // 1 and b2, absent from the second save, keeps its text, model and time and gives 0. The inner
  // SELECT fixes the order in which group_concat sees the rows.
  EXPECT_EQ(v.text("SELECT group_concat(block_id || ':' || translated_markdown || ':' || model_used || ':' || "
                   "(updated_at > '2000-01-01 00:00:00'), ' ') FROM "
                   "(SELECT * FROM page_block_translations ORDER BY block_id)"),
            "b1:ONE:second:1 b2:two:first:0");
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM page_block_translations"), 2);
  // An empty list of translations is a success, not an error.
  EXPECT_TRUE(db::save_page_translations(v.db(), "c1", "p1", "en", "m", {}));
}

TEST(TranslationCache, StoreRefusedForADeletedBlockKeepsNothing) {
  DocVault v;
  v.add_page({"p1"});
  v.add_block({"b1", "p1", 0, "一"});
  v.add_block({"b2", "p1", 1, "二"});
  // Leaves one row, so the snapshot below needs no ordering.
  ASSERT_TRUE(db::save_page_translations(v.db(), "c1", "p1", "en", "old", {{"b1", hash("一"), "one"}}));
  const std::string before = v.text(
      "SELECT group_concat(block_id || translated_markdown || model_used || updated_at) FROM page_block_translations");
  // The bad entry comes last on purpose: b1 would be an update and b2 a new row, and both are
  // valid. The save must undo them when "gone" breaks the foreign key, so the entries stand or
  // fall together.
  auto r = db::save_page_translations(v.db(), "c1", "p1", "en", "new",
                                      {{"b1", hash("一"), "uno"}, {"b2", hash("二"), "dos"}, {"gone", hash("x"), "x"}});
  // The fixed prefix is followed by SQLite's own message.
  EXPECT_EQ(error_of(r), "保存页面翻译缓存失败: FOREIGN KEY constraint failed");
  EXPECT_EQ(v.text("SELECT group_concat(block_id || translated_markdown || model_used || updated_at) FROM "
                   "page_block_translations"),
            before);
}

TEST(TranslationCache, DeletingBlockPageOrCaseDeletesTheirEntries) {
  struct Case {
    const char* name;
    const char* sql;
    // Block ids whose entries must survive, in id order and joined by commas.
    const char* left;
  };
  const Case cases[] = {
      {"block", "DELETE FROM blocks WHERE id = 'b1'", "b2,b3"},
      {"page", "DELETE FROM pages WHERE id = 'p1'", "b3"},
      {"case", "DELETE FROM cases WHERE id = 'c1'", "b3"},
  };
  for (const auto& c : cases) {
    DocVault v;
    // A second case with its own file, document, page and block gives each deletion something it
    // must leave alone. Without b3, a statement that emptied the whole table would pass for the
    // page and the case.
    v.add_case("c2");
    v.add_raw("r2", "乙.pdf", "inbox/乙.pdf", "c2");
    v.add_doc("d2", "乙", "r2", "c2");
    v.add_page({"p1"});
    v.add_page({"q1", "d2", 1, "r2"}, "c2");
    v.add_block({"b1", "p1", 0, "一"});
    v.add_block({"b2", "p1", 1, "二"});
    v.add_block({"b3", "q1", 0, "三", {}, {}, "d2"}, "c2");
    ASSERT_TRUE(db::save_page_translations(v.db(), "c1", "p1", "ja", "m",
                                           {{"b1", hash("一"), "いち"}, {"b2", hash("二"), "に"}}));
    ASSERT_TRUE(db::save_page_translations(v.db(), "c2", "q1", "ja", "m", {{"b3", hash("三"), "さん"}}));
    // The entries are not named in the SQL; they have to go through the cascade from block, page
    // or case.
    v.exec(c.sql);
    // group_concat over no rows gives NULL. COALESCE turns that into empty text, so deleting too
    // much shows up as a plain mismatch.
    EXPECT_EQ(v.text("SELECT COALESCE(group_concat(block_id), '') FROM "
                     "(SELECT block_id FROM page_block_translations ORDER BY block_id)"),
              c.left)
        << c.name;
  }
}

}  // namespace
