// The semantic scan read from the database and served from memory: the
// threshold, rounding, order, bounds and filters, the two giving the same
// list, and the memory copy following every commit.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "db/search/vector_cache.h"
#include "db/search/vector_scan.h"
#include "proc_util/io.h"
#include "search/search_fixture.h"

namespace {

using namespace searchtest;
using Pairs = std::vector<std::pair<std::string, double>>;

Pairs pairs_of(const std::vector<db::ScorePair>& v) {
  Pairs out;
  for (const auto& p : v) out.emplace_back(p.block_id, p.score);
  return out;
}

// The query "ab" embeds to component 65 alone, with value 1: a stored
// vector scores its own component 65.
class Scanning : public ::testing::Test {
 protected:
  void SetUp() override {
    v.add_doc("d1", "甲");
    v.add_doc("d2", "乙");
    const struct {
      const char* id;
      const char* doc;
      std::optional<std::string> section;
      float value;
    } rows[] = {
        {"k1", "d1", "s1", 0.987654f},
        {"k2", "d2", {}, 0.16004f},
        {"k3", "d1", "s2", std::nextafter(0.16f, 1.0f)},
        {"k4", "d2", "s1", 0.1599f},
        {"k5", "d2", "s1", 0.5f},  // ties with k0, stored later
        {"k0", "d1", {}, 0.5f},
    };
    for (const auto& r : rows) {
      v.add_block({r.id, "text", r.doc, {}, 0, r.section});
      v.put_vector(r.id, one_hot_blob(65, r.value));
    }
  }
  Pairs direct(const std::string& query, std::optional<std::string> doc = {}, std::optional<std::string> section = {},
               std::size_t bound = db::kUnboundedScan) {
    auto conn = v.conn();
    return pairs_of(db::run_semantic_vector_scan(conn, "c1", query, doc, section, bound));
  }
  Pairs cached(const std::string& query, std::optional<std::string> doc = {}, std::optional<std::string> section = {},
               std::size_t bound = db::kUnboundedScan) {
    auto r = db::cached_semantic_vector_scan(v.db(), "c1", query, doc, section, bound);
    EXPECT_TRUE(r);
    return r ? pairs_of(*r) : Pairs{{"<not served>", 0}};
  }
  SearchVault v;
};

TEST_F(Scanning, ThresholdRoundingOrderBoundsAndFilters) {
  struct Case {
    std::string name, query;
    std::optional<std::string> doc, section;
    std::size_t bound;
    Pairs want;
  } cases[] = {
      {"all", "ab", {}, {}, db::kUnboundedScan, {{"k1", 0.9877}, {"k5", 0.5}, {"k0", 0.5}, {"k2", 0.16}, {"k3", 0.16}}},
      {"bound", "ab", {}, {}, 2, {{"k1", 0.9877}, {"k5", 0.5}}},
      {"bound 0", "ab", {}, {}, 0, {}},
      {"empty filters", "ab", "", "", 3, {{"k1", 0.9877}, {"k5", 0.5}, {"k0", 0.5}}},
      {"document", "ab", "d2", {}, db::kUnboundedScan, {{"k5", 0.5}, {"k2", 0.16}}},
      {"section", "ab", {}, "s1", db::kUnboundedScan, {{"k1", 0.9877}, {"k5", 0.5}}},
      {"both", "ab", "d1", "s2", db::kUnboundedScan, {{"k3", 0.16}}},
      {"unknown document", "ab", "d9", {}, db::kUnboundedScan, {}},
      {"zero query", "!!", {}, {}, db::kUnboundedScan, {}},
      {"other component", "cd", {}, {}, db::kUnboundedScan, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(direct(c.query, c.doc, c.section, c.bound), c.want) << c.name;
    EXPECT_EQ(cached(c.query, c.doc, c.section, c.bound), c.want) << c.name << " (from memory)";
  }
}

TEST_F(Scanning, RowsThatCannotBeScoredAreSkipped) {
  v.add_block({"w1", "text", "d1"});
  v.add_block({"w2", "text", "d1"});
  v.add_block({"w3", "text", "d1"});
  v.put_vector("w1", one_hot_blob(65, 0.9f).substr(0, 1020));
  v.put_vector("w2", one_hot_blob(65, 0.9f) + std::string(4, '\0'));
  v.put_vector("w3", one_hot_blob(65, 0.9f), "c1", "another-model");
  v.put_vector("k0", one_hot_blob(65, 0.9f), "c2");  // filed under another case
  const Pairs want{{"k1", 0.9877}, {"k5", 0.5}, {"k2", 0.16}, {"k3", 0.16}};
  EXPECT_EQ(direct("ab"), want);
  EXPECT_EQ(cached("ab"), want);
  v.exec("DROP TABLE block_vectors");
  EXPECT_EQ(direct("ab"), Pairs{});
  EXPECT_EQ(cached("ab"), Pairs{});
}

TEST_F(Scanning, NotANumberInAComponentTheQueryIgnoresStillFailsTheScore) {
  // Component 3 is 0 in the query, yet 0 times NaN or infinity is NaN: the
  // memory copy skips zero components and must not keep these rows.
  semantic::Vector nan_at_3{}, inf_at_3{};
  nan_at_3[65] = inf_at_3[65] = 0.9f;
  nan_at_3[3] = std::numeric_limits<float>::quiet_NaN();
  inf_at_3[3] = std::numeric_limits<float>::infinity();
  v.put_vector("k1", semantic::vector_blob(nan_at_3));
  v.put_vector("k2", semantic::vector_blob(inf_at_3));
  const Pairs want{{"k5", 0.5}, {"k0", 0.5}, {"k3", 0.16}};
  EXPECT_EQ(direct("ab"), want);
  EXPECT_EQ(cached("ab"), want);
}

// `rows` blocks whose vectors are those of ten texts (so that scores tie
// often), alternating over two documents and two sections.
void add_real_vectors(SearchVault& v, int rows) {
  const char* texts[] = {"借款合同约定违约金", "违约金过高", "被告应支付违约金及利息", "late fee and interest",
                         "Loan agreement breach", "合同", "签订补充协议", "本院认为", "违约金 违约金", "借款"};
  std::vector<std::string> blobs;
  for (const char* t : texts) blobs.push_back(semantic::vector_blob(semantic::embed_text_local_builtin(t)));
  auto c = v.conn();
  auto txn = db::Transaction::immediate(c);
  ASSERT_TRUE(c.execute("CREATE TEMP TABLE vecs (k INTEGER PRIMARY KEY, v BLOB)"));
  for (int k = 0; k < 10; ++k) ASSERT_TRUE(c.execute("INSERT INTO vecs VALUES (?1, ?2)", k, db::Blob{blobs[k]}));
  const std::string numbers = "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) ";
  ASSERT_TRUE(c.execute(numbers + "INSERT INTO blocks (id, case_id, doc_id, section_key, content_text) "
                                  "SELECT 'r' || i, 'c1', iif(i % 2, 'd1', 'd2'), iif(i % 3, 's1', 's2'), 'x' FROM n",
                        rows));
  ASSERT_TRUE(c.execute(numbers + "INSERT INTO block_vectors (block_id, case_id, model_id, dimensions, vector_blob, "
                                  "content_hash) SELECT 'r' || i, 'c1', ?2, 256, "
                                  "(SELECT v FROM vecs WHERE k = (i * 7) % 10), 'h' FROM n",
                        rows, semantic::kLocalModelId));
  ASSERT_TRUE(txn->commit());
}

using Filter = std::optional<std::string>;

// Every query, filter pair (document, section) and bound gives from memory
// the first `bound` pairs of the database's whole list; the number of pairs
// compared.
std::size_t compare_scans(SearchVault& vault, const std::vector<const char*>& queries,
                          const std::vector<std::pair<Filter, Filter>>& filters, const std::vector<std::size_t>& bounds) {
  std::size_t pairs = 0;
  auto conn = vault.conn();
  for (const char* q : queries)
    for (const auto& [doc, section] : filters) {
      const auto all = pairs_of(db::run_semantic_vector_scan(conn, "c1", q, doc, section, db::kUnboundedScan));
      for (std::size_t bound : bounds) {
        const Pairs want(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(bound, all.size())));
        const auto got = db::cached_semantic_vector_scan(vault.db(), "c1", q, doc, section, bound);
        EXPECT_TRUE(got && pairs_of(*got) == want) << q << " bound " << bound;
        pairs += want.size();
      }
    }
  return pairs;
}

TEST_F(Scanning, MemoryCopyEqualsTheDatabaseScanOnRealVectors) {
  add_real_vectors(v, 300);
  EXPECT_GT(compare_scans(v, {"违约金", "借款合同 利息", "late fee", "合同", "breach of contract", "x"},
                          {{{}, {}}, {"d1", {}}, {{}, "s1"}, {"d1", "s1"}}, {7, 60, db::kUnboundedScan}),
            1000u);
}

// A large case is scored in ranges on several threads, each keeping its
// best: ties across the ranges still keep database order.
TEST_F(Scanning, MemoryCopyOfALargeCaseEqualsTheDatabaseScan) {
  SearchVault big;
  big.add_doc("d1", "甲");
  big.add_doc("d2", "乙");
  add_real_vectors(big, 40'000);
  EXPECT_GT(compare_scans(big, {"违约金", "late fee"}, {{{}, {}}, {"d1", "s1"}}, {1, 40, 30'000, db::kUnboundedScan}),
            40'000u);
}

TEST_F(Scanning, MemoryCopyFollowsCommitsOfAnyConnectionAndProcess) {
  EXPECT_EQ(cached("ab").front(), (std::pair<std::string, double>{"k1", 0.9877}));
  // Another connection of this process.
  v.put_vector("k1", one_hot_blob(65, 0.25f));
  EXPECT_EQ(cached("ab").front(), (std::pair<std::string, double>{"k5", 0.5}));
  // Another process.
  proc_util::Command py(testsupport::ScriptedEngine::python());
  py.arg("-c").arg(R"(import sqlite3, struct, sys
c = sqlite3.connect(sys.argv[1])
blob = bytearray(1024); blob[260:264] = struct.pack('<f', 0.75)
c.execute("UPDATE block_vectors SET vector_blob = ? WHERE block_id = 'k2'", (bytes(blob),)); c.commit()
)").arg(v.db().string());
  auto child = proc_util::spawn(py);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait()->success());
  EXPECT_EQ(cached("ab").front(), (std::pair<std::string, double>{"k2", 0.75}));
  // A change of the joined blocks counts too.
  v.exec("UPDATE blocks SET doc_id = 'd1' WHERE id = 'k2'");
  EXPECT_EQ(cached("ab", "d2").front(), (std::pair<std::string, double>{"k5", 0.5}));
  // A vault file replaced at the same path.
  db::clear_vector_cache();
  EXPECT_EQ(cached("ab").size(), 5u);
  const auto copy = v.tmp() / "other.db";
  ASSERT_TRUE(v.conn().exec("VACUUM INTO '" + copy.string() + "'"));
  ASSERT_TRUE(db::open_conn(copy)->exec("DELETE FROM block_vectors WHERE block_id <> 'k0'"));
  std::filesystem::rename(copy, v.db());
  std::filesystem::remove(v.db().string() + "-wal");
  std::filesystem::remove(v.db().string() + "-shm");
  EXPECT_EQ(cached("ab"), (Pairs{{"k0", 0.5}}));
}

}  // namespace
