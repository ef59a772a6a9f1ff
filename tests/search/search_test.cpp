// Evidence search on a real vault with its full-text table: the lexical
// ways, modes and limits, filters, fusion, the semantic way, the readers.
#include <gtest/gtest.h>

#include "db/search/search.h"
#include "search/search_fixture.h"

namespace {

using namespace searchtest;

// Two documents of case c1 and one of c2, with blocks whose texts the
// cases below search.
class Searching : public ::testing::Test {
 protected:
  // Document d9 shares its title with d1 and b9 contains 违约金, but both belong to c2, so a search
  // that left its case would show b9. Pages p1 and p3 have the same number, which leaves the title
  // to order them.
  void SetUp() override {
    v.add_doc("d1", "A 借款合同");
    v.add_doc("d2", "B 补充协议");
    v.add_doc("d9", "A 借款合同", "c2");
    v.add_page("p1", "d1", 1);
    v.add_page("p2", "d1", 2);
    v.add_page("p3", "d2", 1);
    v.add_page("p9", "d9", 1, "c2");
    v.add_block({"b1", "借款合同约定违约金为百分之五，借款人应按期还款。", "d1", "p1", 0, "facts"});
    v.add_block({"b2", "违约金 违约金 违约金 过高，请求调整。", "d1", "p2", 0});
    v.add_block({"b3", "The late fee is 50%_a of the unpaid rent.", "d2", "p3", 0, "facts"});
    v.add_block({"b4", "The late fee is 50 percent; a_b.", "d2", "p3", 1});
    v.add_block({"b9", "违约金 在另一案件中。", "d9", "p9", 0, {}, "c2"});
  }
  // The limit stands before the filters here, while search_evidence takes it last. An absent mode
  // is passed on as absent, not as lexical.
  db::Result<db::SearchResponse> search(const std::string& query, std::optional<std::string> mode = "lexical",
                                        std::optional<std::int64_t> limit = std::nullopt,
                                        std::optional<std::string> doc = std::nullopt,
                                        std::optional<std::string> section = std::nullopt) {
    return db::search_evidence(v.db(), "c1", query, mode, doc, section, limit);
  }
  SearchVault v;
};

TEST_F(Searching, LexicalWaysLabelsAndOrder) {
  // Terms of three or more characters go to the trigram table and shorter ones are matched as
  // substrings, with +like in the label when a query has both kinds. b2 ranks first for 违约金
  // because it repeats the word three times. The term %_ stands in b3 as 50%_a. Read as wildcards
  // it would match b4 too. Modes are trimmed and read without regard to case, and absent, empty or
  // unknown ones give the lexical answer here because there are no vectors.
  struct Case {
    std::string query;
    std::optional<std::string> mode;
    std::string effective;
    Ids ids;
  } cases[] = {
      {"违约金", "lexical", "fts5_trigram", {"b2", "b1"}},                  // bm25 first
      {"违约 借款", "lexical", "exact_substring_short_cjk", {"b1"}},
      {"违约 金", "lexical", "exact_substring_short_cjk", {"b1", "b2"}},  // title, page, index
      {"违约金 百分", "lexical", "fts5_trigram+like", {"b1"}},
      {"\"late fee\" %_", "lexical", "fts5_trigram+like", {"b3"}},      // % and _ match literally
      {"\"late fee\" rent", "lexical", "fts5_trigram", {"b3"}},
      {"  \"\"  ", "lexical", "fts5_trigram", {}},
      {"违约金", " Hybrid ", "fts5_trigram", {"b2", "b1"}},                // no vectors: lexical answer
      {"违约金", std::nullopt, "fts5_trigram", {"b2", "b1"}},
      {"违约金", "", "fts5_trigram", {"b2", "b1"}},
      {"违约金", "fuzzy", "fts5_trigram", {"b2", "b1"}},
      {"违约金", "SEMANTIC", "semantic_unindexed", {}},
  };
  for (const auto& c : cases) {
    auto r = search(c.query, c.mode);
    ASSERT_TRUE(r) << c.query << ": " << r.error();
    EXPECT_EQ(r->effective_mode, c.effective) << c.query;
    EXPECT_EQ(ids_of(r->hits), c.ids) << c.query << " / " << c.mode.value_or("<absent>");
    EXPECT_EQ(r->total_hits, c.ids.size());
    EXPECT_EQ(r->query, c.query);
    for (const auto& h : r->hits) {
      EXPECT_EQ(h.match_source, "lexical");
      // Substring matching computes no rank, so its hits carry no bm25 score. Hits through the
      // full-text table have one.
      EXPECT_EQ(h.bm25_score.has_value(), c.effective != "exact_substring_short_cjk") << c.query;
      EXPECT_FALSE(h.semantic_score);
    }
  }
}

TEST_F(Searching, LimitsAndFilters) {
  // A limit of 0 or below does not empty the answer: both blocks still come back. An empty filter
  // counts as no filter, but a filter is not trimmed, so " d1" matches no document. With d2 and
  // facts together only b3 is left, since b4 has no section.
  struct Case {
    std::string query;
    std::optional<std::int64_t> limit;
    std::optional<std::string> doc, section;
    Ids ids;
  } cases[] = {
      {"违约 金", 1, {}, {}, {"b1"}},
      {"违约 金", 0, {}, {}, {"b1", "b2"}},
      {"违约 金", -3, {}, {}, {"b1", "b2"}},
      {"违约 金", {}, "", "", {"b1", "b2"}},
      {"违约 金", {}, "d1", {}, {"b1", "b2"}},
      {"违约 金", {}, " d1", {}, {}},
      {"违约 金", {}, {}, "facts", {"b1"}},
      {"late", {}, "d2", "facts", {"b3"}},
      {"违约金", 1, {}, {}, {"b2"}},
  };
  for (const auto& c : cases) {
    auto r = search(c.query, "lexical", c.limit, c.doc, c.section);
    ASSERT_TRUE(r) << r.error();
    // The -99 only stands for an absent limit in the failure text. None of the cases uses it as a
    // real limit.
    EXPECT_EQ(ids_of(r->hits), c.ids) << c.query << " limit " << c.limit.value_or(-99) << " doc '"
                                      << c.doc.value_or("<absent>") << "'";
  }
}

TEST_F(Searching, QueryWithoutTermsDoesNotOpenTheDatabase) {
  testsupport::TempDir dir;
  // A plain file sits where a folder would have to be created, so an attempt to open the database
  // below it must fail.
  dir.write("blocker", "a file where the vault's folder would go");
  // Empty text, blanks including the wide space U+3000, and empty quotes all give no terms. The
  // label is fts5_trigram although semantic was asked for, so the answer is given before the mode
  // plays a part.
  for (const char* q : {"", " \u3000 ", "\"\"", "''"}) {
    auto r = db::search_evidence(dir / "blocker" / "vault" / "tessorin.db", "c1", q, "semantic", {}, {}, 5);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->query, q);
    EXPECT_EQ(r->effective_mode, "fts5_trigram");
    EXPECT_EQ(r->total_hits, 0u);
  }
  // The case id and the query come back as they were given, spaces included.
  auto blank = db::search_evidence(dir / "blocker" / "vault" / "tessorin.db", " c1", " ", {}, {}, {}, {});
  ASSERT_TRUE(blank);
  EXPECT_EQ(util::dump_compact(db::to_json(*blank)),
            R"({"case_id":" c1","query":" ","effective_mode":"fts5_trigram","total_hits":0,"hits":[]})");
  // The counterpart: with one real term the open is tried and fails, which shows that the blank
  // queries above never reached it.
  auto r = db::search_evidence(dir / "blocker" / "vault" / "tessorin.db", "c1", "合同", {}, {}, {}, {});
  EXPECT_TRUE(!r && r.error().starts_with("创建数据库目录失败: ")) << (r ? "<success>" : r.error());
}

TEST_F(Searching, HitRecordInKeyOrderWithBoxRule) {
  // Without x1 there is no box at all. With x1 present, a missing y2 is written as 0.
  v.exec("UPDATE blocks SET bbox_x1 = NULL WHERE id = 'b1'");
  v.exec("UPDATE blocks SET bbox_y2 = NULL WHERE id = 'b2'");
  // Two short terms make this a substring search, ordered by title, page and index: b1 on page 1
  // comes first and b2 on page 2 second.
  auto r = search("违约 金");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->hits.size(), 2u);
  EXPECT_EQ(util::dump_compact(db::to_json(r->hits[1])),
            R"({"block_id":"b2","doc_id":"d1","doc_title":"A 借款合同","doc_type":"contract","seq_page_num":2,)"
            R"("printed_page_label":"第2页","overprint_num":null,"image_rel_path":"img/p2.png","section_key":null,)"
            R"("block_type":"paragraph","bm25_score":null,"semantic_score":null,"match_source":"lexical",)"
            R"("bbox":{"x1":1.0,"y1":2.0,"x2":3.0,"y2":0.0},"snippet":"违约金 违约金 违约金 过高，请求调整。"})");
  EXPECT_TRUE(r->hits[0].bbox == std::nullopt);
}

TEST_F(Searching, UnreadableColumnsFailTheSearchWithTheLibraryText) {
  // A box corner stored as text fails the text-row reader, while the block
  // fetch of semantic-only hits counts it as 0.
  v.exec("UPDATE blocks SET bbox_y1 = 'left' WHERE id = 'b2'");
  v.embed_block("b2", "违约金");
  auto lexical = search("违约 金");
  EXPECT_TRUE(!lexical && lexical.error() == "Invalid column type Text at index: 12, name: bbox_y1")
      << (lexical ? "<success>" : lexical.error());
  // Only b2 has a vector, so it is the only block the scan can return.
  auto semantic = search("违约金", "semantic");
  ASSERT_TRUE(semantic) << semantic.error();
  ASSERT_EQ(ids_of(semantic->hits), Ids{"b2"});
  EXPECT_EQ(semantic->hits[0].bbox->y1, 0.0);
  // A page number that is not an integer fails both readers.
  v.exec("UPDATE blocks SET bbox_y1 = 2 WHERE id = 'b2'");
  // SQLite keeps 1.5 as a real number even in an integer column, so the row is stored and the
  // failure comes on reading.
  v.exec("UPDATE pages SET seq_page_num = 1.5 WHERE id = 'p2'");
  for (const char* mode : {"lexical", "semantic"}) {
    auto r = search("违约金", mode);
    EXPECT_TRUE(!r && r.error().starts_with("Invalid column type Real")) << mode << ": " << (r ? "<success>" : r.error());
  }
}

TEST_F(Searching, HybridFusesBothRankings) {
  v.add_block({"b5", "赔偿损失与违约责任的承担。", "d2", "p3", 2});
  // Vectors: b2 and b5 hold the query's own vector; b1 one close to it.
  v.embed_block("b2", "违约金");
  v.embed_block("b5", "违约金");
  v.embed_block("b1", "违约金 借款");
  // b1 and b2 contain the query word, and three blocks have vectors. So b5, whose text lacks the
  // word, can enter only through the scan.
  auto r = search("违约金", "hybrid", 10);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->effective_mode, "hybrid_rrf");
  // b2: lexical 1 + scan 1; b1: lexical 2 + scan 3; b5: scan 2 only.
  EXPECT_EQ(ids_of(r->hits), (Ids{"b2", "b1", "b5"}));
  EXPECT_EQ(r->hits[0].match_source, "both");
  // Block and query have the same vector, so the similarity is exactly 1.
  EXPECT_EQ(r->hits[0].semantic_score, 1.0);
  EXPECT_TRUE(r->hits[0].bm25_score);
  EXPECT_EQ(r->hits[1].match_source, "both");
  EXPECT_EQ(r->hits[2].match_source, "semantic");
  EXPECT_FALSE(r->hits[2].bm25_score);
  EXPECT_EQ(r->hits[2].semantic_score, 1.0);
  // A block found by the scan alone has no lexical row, so its title shows that the block fetch
  // filled in the document's data.
  EXPECT_EQ(r->hits[2].doc_title, "B 补充协议");
  // The limit cuts the fused list; semantic mode answers in scan order.
  auto one = search("违约金", "hybrid", 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(ids_of(one->hits), Ids{"b2"});
  auto sem = search("违约金", "semantic");
  ASSERT_TRUE(sem);
  EXPECT_EQ(sem->effective_mode, "semantic_vector");
  // b2 and b5 tie at 1 and b1 follows with its mixed text. The lexical order plays no part here.
  EXPECT_EQ(ids_of(sem->hits), (Ids{"b2", "b5", "b1"}));
  for (const auto& h : sem->hits) EXPECT_EQ(h.match_source, "semantic");
  // A deleted block drops out of every way.
  v.exec("DELETE FROM blocks WHERE id = 'b5'");
  auto after = search("违约金", "hybrid", 10);
  ASSERT_TRUE(after);
  EXPECT_EQ(ids_of(after->hits), (Ids{"b2", "b1"}));
}

}  // namespace
