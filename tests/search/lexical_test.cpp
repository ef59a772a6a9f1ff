// The bounded path of ranked queries against the plain statement, and the
// block fetch in chunks.
#include <gtest/gtest.h>

#include <random>

#include "db/search/block_fetch.h"
#include "db/search/lexical.h"
#include "db/search/terms.h"
#include "search/search_fixture.h"

namespace {

using namespace searchtest;

// Many blocks in two cases drawn from few texts, so that equal ranks, equal
// titles and equal pages abound.
class RankedVault : public ::testing::Test {
 protected:
  // Writes 12 documents of 5 pages with 20 blocks each, 1200 blocks in all, inside one transaction
  // so that they are not committed one by one.
  void SetUp() override {
    const std::vector<std::string> texts = {
        "借款合同约定违约金为百分之五。", "违约金 违约金 过高，请求调整。", "本院认为，借款合同合法有效。",
        "The late fee is due on demand.", "late fee late fee late fee", "双方签订补充协议，约定违约金。",
        "被告未按期还款，应支付违约金及利息。", "违约金", "合同", "The contract was signed in 2021; late fee applies.",
        "罕见词语只出现一次：蝴蝶效应。"};
    // A fixed seed gives the same blocks on each run, so a difference found once can be found
    // again.
    std::mt19937 rng(7);
    auto conn = v.conn();
    auto txn = db::Transaction::immediate(conn);
    ASSERT_TRUE(txn);
    for (int d = 0; d < 12; ++d) {
      // Documents 2, 5, 8 and 11 go to c2 and the other eight to c1, which leaves 800 blocks in
      // the case that is searched.
      const std::string case_id = d % 3 == 2 ? "c2" : "c1";
      const std::string doc = "d" + std::to_string(d);
      // Titles repeat across documents.
      ASSERT_TRUE(conn.execute("INSERT INTO documents (id, case_id, doc_title) VALUES (?1, ?2, ?3)", doc, case_id,
                               "卷" + std::to_string(d % 4)));
      for (int p = 0; p < 5; ++p) {
        const std::string page = doc + "p" + std::to_string(p);
        // Page numbers repeat within a document: pages 0 and 3 both get 0, pages 1 and 4 both get
        // 1.
        ASSERT_TRUE(conn.execute("INSERT INTO pages (id, case_id, doc_id, seq_page_num) VALUES (?1, ?2, ?3, ?4)", page,
                                 case_id, doc, p % 3));
        for (int b = 0; b < 20; ++b) {
          // The last text is placed once, in d11p4b19, and the random choice covers only the ten
          // before it. Document 11 belongs to c2, so the query 蝴蝶效应 has a match in the table but
          // none in the case searched.
          const std::string text = d == 11 && p == 4 && b == 19 ? texts.back() : texts[rng() % (texts.size() - 1)];
          // Block indexes repeat after seven blocks and the sections alternate, odd blocks in s1
          // and even ones in s2. Blocks with the same text, title, page and index are therefore
          // common, and only a settled order of ties makes two queries agree.
          ASSERT_TRUE(conn.execute(
              "INSERT INTO blocks (id, case_id, doc_id, page_id, block_index, section_key, content_text) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
              page + "b" + std::to_string(b), case_id, doc, page, b % 7, b % 2 ? "s1" : "s2", text));
        }
      }
    }
    ASSERT_TRUE(txn->commit());
  }
  SearchVault v;
};

// One line for each hit with all its written fields, so comparing two dumps checks order, scores
// and snippets together.
std::string dump(const std::vector<db::SearchHit>& hits) {
  std::string out;
  for (const auto& h : hits) out += util::dump_compact(db::to_json(h)) + "\n";
  return out;
}

TEST_F(RankedVault, BoundedRankedQueryEqualsThePlainStatement) {
  struct Filter {
    std::optional<std::string> doc, section;
  };
  const std::vector<std::string> queries = {"违约金", "late fee", "\"late fee\" due", "借款合同", "蝴蝶效应",
                                            "违约金 合同", "违约金 利息", "合同 违约金 百分", "不存在的词语"};
  // No filter, each filter alone, both together, and empty strings, which are not the same input
  // as absent values. Documents d4 and d0 are both in c1.
  const Filter filters[] = {{}, {"d4", {}}, {{}, "s1"}, {"d0", "s2"}, {"", ""}};
  auto conn = v.conn();
  std::size_t compared = 0, nonempty = 0;
  // Nine queries, five filters, five limits and three budgets make 675 comparisons. The budget may
  // change how the work is done but not the answer.
  for (const auto& query : queries)
    for (const auto& f : filters)
      for (std::int64_t limit : {1, 3, 20, 40, 200})
        for (std::size_t budget : {std::size_t{256}, std::size_t{2048}, db::kRankedBatchBudget}) {
          db::LexicalQuery q;
          // The long and short terms are both derived from the same parsed list, and both runs get
          // the same finished query.
          q.terms = db::parse_query_terms(query);
          q.long_terms = db::long_terms(q.terms);
          q.short_terms = db::short_terms(q.terms);
          q.case_id = "c1";
          q.doc_filter = f.doc;
          q.section_filter = f.section;
          q.limit = limit;
          auto plain = db::run_lexical_statement(conn, q);
          auto bounded = db::run_lexical_query(conn, q, budget);
          ASSERT_TRUE(plain && bounded) << query;
          ASSERT_EQ(dump(*bounded), dump(*plain)) << query << " limit " << limit << " budget " << budget << " doc "
                                                  << f.doc.value_or("-") << " section " << f.section.value_or("-");
          ++compared;
          nonempty += !plain->empty();
        }
  // Two empty lists are equal too, so more than half of the comparisons must have had hits, at
  // least 338 of the 675.
  EXPECT_GT(nonempty, compared / 2);
}

TEST_F(RankedVault, ChunkedFetchEqualsOneStatementAndFailsWhole) {
  auto conn = v.conn();
  // Seven ids with one repeated and two unknown leave four blocks. Some of them belong to c2: the
  // fetch goes by id and does not look at the case.
  std::vector<std::string> ids = {"d0p0b1", "missing", "d5p2b3", "d0p0b1", "d11p4b19", "d2p1b0", "gone"};
  auto whole = db::fetch_blocks_by_ids(conn, ids, {"违约金"}, 4096);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->size(), 4u);
  // With chunks of 3 the two mentions of d0p0b1 fall into the first and second chunk, so a repeat
  // must also do no harm across statements.
  for (std::size_t chunk : {1, 2, 3}) {
    auto parts = db::fetch_blocks_by_ids(conn, ids, {"违约金"}, chunk);
    ASSERT_TRUE(parts) << parts.error();
    ASSERT_EQ(parts->size(), whole->size()) << chunk;
    for (const auto& [id, hit] : *whole) {
      // The sizes are already equal, so finding each id of the whole fetch in the parts proves the
      // same set of keys.
      EXPECT_EQ(util::dump_compact(db::to_json(parts->at(id))), util::dump_compact(db::to_json(hit))) << chunk;
      // A fetched block starts out marked as semantic and without scores.
      EXPECT_EQ(hit.match_source, "semantic");
      EXPECT_FALSE(hit.bm25_score || hit.semantic_score);
    }
  }
  // A row that cannot be read in a later chunk fails the whole fetch.
  v.exec("UPDATE pages SET seq_page_num = 'x' WHERE id = 'd2p1'");
  // With chunks of 2 the bad row d2p1b0 is in the third statement, after two that succeed. Their
  // blocks must not come back as a partial result.
  auto failed = db::fetch_blocks_by_ids(conn, ids, {}, 2);
  EXPECT_TRUE(!failed && failed.error().starts_with("Invalid column type Text")) << (failed ? "<success>" : failed.error());
}

TEST(BlockFetch, EmptyListRunsNoStatement) {
  testsupport::TempDir dir;
  auto conn = db::open_conn(dir / "empty.db");
  ASSERT_TRUE(conn);
  auto none = db::fetch_blocks_by_ids(*conn, {}, {});
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  // The counterpart of the empty list: the database has no tables, so a single id already fails.
  // The success above can therefore only mean that nothing was queried.
  auto some = db::fetch_blocks_by_ids(*conn, {"b1"}, {});
  EXPECT_TRUE(!some && some.error() == "no such table: blocks") << (some ? "<success>" : some.error());
}

TEST(BlockFetch, MoreIdsThanOneStatementMayBindStillLoad) {
  // An unbounded semantic search hands every scanned block to the fetch:
  // past the library's parameter limit (250,000 in Debian's build) one
  // statement cannot bind them all.
  SearchVault v;
  v.add_block({"b1", "合同"});
  std::vector<std::string> ids;
  // None of these 260,000 ids exists. The real one comes last, so it is found only if the fetch
  // goes through to the end, here with its default chunk size.
  for (int i = 0; i < 260'000; ++i) ids.push_back("blk_" + std::to_string(i));
  ids.push_back("b1");
  auto conn = v.conn();
  auto hits = db::fetch_blocks_by_ids(conn, ids, {});
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->begin()->first, "b1");
}

}  // namespace
