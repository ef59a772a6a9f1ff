// Verbatim edits of a page: modes, the block chosen, the block made when
// there is none, translations dropped, and failures.
#include "db/page_verbatim.h"
#include "documents/documents_fixture.h"

namespace {

using namespace doctest;

// Holds both text columns of one block. The defaulted comparison covers both, so a case fails when
// an edit updates one column and leaves the other behind.
struct Texts {
  std::string text, markdown;
  bool operator==(const Texts&) const = default;
};

// Reads the stored row rather than the page an edit returns, so the tests see what was really
// written. A NULL markdown comes back as '<null>', which keeps it apart from an empty string. The
// id is pasted into the SQL, so pass only plain literal ids.
Texts block_texts(const DocVault& v, const std::string& id) {
  return {v.text("SELECT content_text FROM blocks WHERE id = '" + id + "'"),
          v.text("SELECT COALESCE(content_markdown, '<null>') FROM blocks WHERE id = '" + id + "'")};
}

// The mode is compared without regard to case but is not trimmed: "REPLACE" replaces, while "
// replace" with its leading blank appends.
TEST(VerbatimEdit, ModesAndTheCurrentText) {
  struct Case {
    std::string mode;
    std::string text;
    std::optional<std::string> markdown;
    Texts want;
  };
  // Append strips trailing blanks, U+3000 included, from the old text before joining with an empty
  // line. Old text that is blank or just 无 counts as no text, so only the new text remains. The
  // last two rows show that an empty or NULL markdown still gets the separator when content_text
  // has something to keep, giving "\n\n新增".
  const Case cases[] = {
      {"replace", "原文\n", "原文  ", {"新增", "新增"}},
      {"Replace", "原文", "原文", {"新增", "新增"}},
      {"REPLACE", "原文", "原文", {"新增", "新增"}},
      {" replace", "原文\n", "**原文**  ", {"原文\n\n新增", "**原文**\n\n新增"}},
      {"append", "原文 \u3000\n", "原文\n", {"原文\n\n新增", "原文\n\n新增"}},
      {"append", " 无 ", "无", {"新增", "新增"}},
      {"append", "  ", "", {"新增", "新增"}},
      {"append", "原文", std::nullopt, {"原文\n\n新增", "\n\n新增"}},
      {"append", "原文", "", {"原文\n\n新增", "\n\n新增"}},
  };
  for (const auto& c : cases) {
    DocVault v;
    v.add_page({"p1"});
    v.add_block({"b1", "p1", 0, c.text, c.markdown, "verbatim_text"});
    // The new text is passed with blanks and a line feed around it, yet the wanted values hold a
    // bare 新增, so it must be trimmed before it is stored.
    auto p = db::update_page_verbatim_block(v.db(), "c1", "p1", c.mode, "  新增\n");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(block_texts(v, "b1"), c.want) << c.mode << " / " << c.text;
    ASSERT_EQ(p->blocks.size(), 1u);
    EXPECT_EQ(p->blocks[0].content_text, c.want.text);
  }
}

// On p1 the block with a verbatim section key wins although its index 5 is higher than a1's 1. On
// p2 no block has such a key, so the lowest index wins: c2, even though c3 was inserted first.
TEST(VerbatimEdit, ChoosesTheVerbatimBlockElseTheFirst) {
  DocVault v;
  v.add_page({"p1"});
  v.add_page({"p2", "d1", 2});
  v.add_block({"a1", "p1", 1, "段落"});
  v.add_block({"a5", "p1", 5, "正文", {}, "verbatim_body"});
  v.add_block({"c3", "p2", 3, "三"});
  v.add_block({"c2", "p2", 2, "二"});
  ASSERT_TRUE(db::update_page_verbatim_block(v.db(), "c1", "p1", "replace", "改"));
  ASSERT_TRUE(db::update_page_verbatim_block(v.db(), "c1", "p2", "replace", "改"));
  // Collects each block that now holds the new text, so an edit that also touched a neighbour
  // would add its id to the list.
  EXPECT_EQ(v.text("SELECT group_concat(id) FROM (SELECT id FROM blocks WHERE content_text = '改' ORDER BY id)"),
            "a5,c2");
}

TEST(VerbatimEdit, PageWithoutBlocksGetsOneThatTheIndexFinds) {
  DocVault v;
  v.add_page({"p1", "d1", 4});
  auto p = db::update_page_verbatim_block(v.db(), "c1", "p1", "replace", "手工录入的借款金额");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->seq_page_num, 4);
  ASSERT_EQ(p->blocks.size(), 1u);
  const auto& b = p->blocks[0];
  EXPECT_TRUE(b.block_id.starts_with("blk_")) << b.block_id;
  // Four characters of "blk_" plus twelve hex digits make 16. The digit check starts at position 4
  // because the prefix has letters outside the hex set.
  EXPECT_EQ(b.block_id.size(), 16u);
  EXPECT_EQ(b.block_id.find_first_not_of("0123456789abcdef", 4), std::string::npos) << b.block_id;
  EXPECT_EQ(b.block_index, 1);
  EXPECT_EQ(b.section_key, "verbatim_text");
  EXPECT_EQ(b.block_type, "paragraph");
  EXPECT_EQ(b.content_markdown, "手工录入的借款金额");
  // The caller gives just the case and the page, so the file and document ids of the new row have
  // to come from the page.
  EXPECT_EQ(v.text("SELECT raw_file_id || '/' || doc_id FROM blocks"), "r1/d1");
  EXPECT_EQ(v.fts_hits("借款金额"), 1);
}

TEST(VerbatimEdit, DropsTheBlocksTranslationsAndTheIndexFollows) {
  DocVault v;
  v.add_page({"p1"});
  v.add_block({"b1", "p1", 0, "旧的文字内容", {}, "verbatim_text"});
  v.add_block({"b2", "p1", 1, "别的文字"});
  // SQLite names the columns of a VALUES subquery column1 and column2, which lets each pair share
  // the same fixed remaining columns.
  for (const char* sql : {"('b1', 'zh')", "('b1', 'en')", "('b2', 'en')"})
    v.exec(std::string("INSERT INTO page_block_translations (block_id, target_lang, page_id, case_id, source_hash, "
                       "translated_markdown) SELECT column1, column2, 'p1', 'c1', 'h', 't' FROM (VALUES ") + sql + ")");
  ASSERT_TRUE(db::update_page_verbatim_block(v.db(), "c1", "p1", "replace", "新的文字内容"));
  // Translations go by block, not by page: both languages of b1 are dropped while b2 on the same
  // page keeps its own.
  EXPECT_EQ(v.text("SELECT group_concat(block_id || ':' || target_lang) FROM page_block_translations"), "b2:en");
  EXPECT_EQ(v.fts_hits("旧的文字"), 0);
  EXPECT_EQ(v.fts_hits("新的文字"), 1);
}

TEST(VerbatimEdit, RefusalsWriteNothing) {
  DocVault v;
  v.add_case("c2");
  v.add_page({"p1"});
  // This page exists but has no raw file id, so the lookup finds the row and then fails while
  // reading that column.
  v.add_page({"p9", "d1", 2, std::nullopt});
  struct Case { const char* case_id; const char* page; const char* text; std::string want; };
  // In the second row both the case and the page exist, but the page belongs to another case, so
  // the lookup must match the two together.
  const Case cases[] = {
      {"c1", "p1", " \n\u3000", "识别文本为空，未执行写入"},
      {"c2", "p1", "x", "未找到目标页面: Query returned no rows"},
      {"c1", "nope", "x", "未找到目标页面: Query returned no rows"},
      {"c1", "p9", "x", "未找到目标页面: Invalid column type Null at index: 1, name: raw_file_id"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(db::update_page_verbatim_block(v.db(), c.case_id, c.page, "replace", c.text)), c.want);
  // No page here starts with a block, so a single stray insert in any of the refused calls would
  // show.
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM blocks"), 0);
}

// A failed block lookup counted as "no block", so an edit on a busy or
// failing vault inserted a second verbatim block beside the real one.
TEST(VerbatimEdit, FailedBlockLookupInsertedASecondVerbatimBlock) {
  DocVault v;
  v.add_page({"p1"});
  v.add_block({"b1", "p1", 0, "原文", {}, "verbatim_text"});
  // blocks becomes a view whose rows fail to read; inserts still land.
  v.exec(R"sql(
    ALTER TABLE blocks RENAME TO blocks_real;
    CREATE VIEW blocks AS SELECT id, case_id, doc_id, page_id, raw_file_id, block_index, section_key, block_type,
      json_extract('not json', '$') AS content_text, content_markdown FROM blocks_real;
    CREATE TRIGGER blocks_insert INSTEAD OF INSERT ON blocks BEGIN
      INSERT INTO blocks_real (id, case_id, doc_id, page_id, raw_file_id, block_index, section_key, block_type,
        content_text, content_markdown)
      VALUES (new.id, new.case_id, new.doc_id, new.page_id, new.raw_file_id, new.block_index, new.section_key,
        new.block_type, new.content_text, new.content_markdown);
    END;)sql");
  auto r = db::update_page_verbatim_block(v.db(), "c1", "p1", "append", "补充");
  // The read error must come back as it is. Taking it for an empty result would lead to the insert
  // path, which the trigger keeps open.
  EXPECT_EQ(error_of(r), "malformed JSON");
  // Counts in the renamed table, where an insert made through the view would land.
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM blocks_real"), 1);
  EXPECT_EQ(v.text("SELECT content_text FROM blocks_real"), "原文");
}

TEST(VerbatimEdit, CommandReadsItsFourKeys) {
  DocVault v;
  v.add_page({"p1"});
  Commands cmd(v.root(), v.db());
  auto a = cmd.call("update_page_verbatim_block", {{"caseId", "c1"}, {"pageId", "p1"}, {"mode", "replace"}, {"text", "正文"}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ((*a)["blocks"][0]["content_text"], "正文");
  EXPECT_EQ((*a)["page_id"], "p1");
  // A number where a string is expected is refused before any edit, and the error names both the
  // argument and the command.
  auto bad = cmd.call("update_page_verbatim_block", {{"caseId", "c1"}, {"pageId", "p1"}, {"mode", 1}, {"text", "x"}});
  EXPECT_TRUE(error_of(bad).starts_with("invalid args `mode` for command `update_page_verbatim_block`"))
      << error_of(bad);
}

}  // namespace
