// The program headless with the real engine: import evidence, rebuild the
// index, read its status and search in the three ways.
#include <gtest/gtest.h>

#include "import/import_fixture.h"
#include "support/headless_driver.h"

namespace {

using util::Json;

// Builds one command as the driver takes it: the name under cmd and its arguments under args.
Json call(const std::string& cmd, Json args) { return Json{{"cmd", cmd}, {"args", std::move(args)}}; }

// The keys come out in the order the object holds them, so comparing with a written list fails on
// a moved key as well as on an added or lost one.
std::vector<std::string> keys_of(const util::OrderedJson& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(HeadlessSearch, ImportRebuildStatusAndTheThreeWays) {
  importtest::EngineRoot e;
  // The files for a and c contain the query word 违约金. The one for b speaks only of 滞纳金 and 违约责任,
  // so a text match must miss it and only the vectors can bring it in.
  const auto a = e.write("借款说明.txt", "借款合同约定违约金为百分之五，借款人应按期还款。\n");
  const auto b = e.write("催告函.txt", "贵司逾期付款，滞纳金与违约责任由贵司承担。\n");
  const auto c = e.write("答辩.txt", "原告主张的违约金过高，请求法院予以调整。\n");
  Json items = Json::array();
  for (const auto& p : {a, b, c}) items.push_back({{"pdf_path", p.string()}});
  // The import has a run of its own and must end with batch_completed, because the second run
  // works on the blocks it leaves under the same root.
  auto imported = testsupport::run_headless(e.root(), {call("start_batch_import", {{"req", {{"case_id", "c1"}, {"items", items}}}})});
  ASSERT_EQ(imported.exit_code, 0) << imported.stderr_text;
  ASSERT_EQ(imported.events("import-progress").back()["stage"], "batch_completed") << imported.stdout_text;

  // The order matters: the first status sees blocks without vectors, the rebuild writes the
  // vectors, the second status counts them, and the searches that need them come last.
  auto run = testsupport::run_headless(e.root(), {
      call("get_embedding_status", {{"caseId", "c1"}}),
      call("rebuild_case_embeddings", {{"req", {{"case_id", "c1"}}}}),
      call("get_embedding_status", {{"caseId", "c1"}}),
      call("search_evidence", {{"caseId", "c1"}, {"query", "违约金"}, {"mode", "lexical"}}),
      call("search_evidence", {{"caseId", "c1"}, {"query", "违约金"}, {"limit", 10}}),
      call("search_evidence", {{"caseId", "c1"}, {"query", "违约金"}, {"mode", "semantic"}}),
  });
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  auto status = run.answers("get_embedding_status");
  ASSERT_EQ(status.size(), 2u) << run.stdout_text;
  // How many blocks an import makes of a file is not fixed here, only that three files give at
  // least three. This first count is then the measure for the rebuild and the second status.
  const auto total = status[0]["answer"]["total_blocks"];
  EXPECT_GE(total.get<int>(), 3);
  EXPECT_TRUE(status[0]["answer"]["active_model"].is_null());
  EXPECT_EQ(status[1]["answer"]["active_model"], "local-legal-tfidf-256");
  EXPECT_EQ(status[1]["answer"]["indexed_blocks"], total);

  // Read in written order because the key list below is compared position by position.
  auto rebuilt = run.answers_in_written_order("rebuild_case_embeddings");
  ASSERT_EQ(rebuilt.size(), 1u);
  ASSERT_TRUE(rebuilt[0]["ok"].get<bool>()) << rebuilt[0].dump();
  EXPECT_EQ(keys_of(rebuilt[0]["answer"]),
            (std::vector<std::string>{"case_id", "provider", "model_id", "dimensions", "total_blocks", "indexed_blocks",
                                      "skipped_cached", "elapsed_ms"}));
  EXPECT_EQ(rebuilt[0]["answer"]["indexed_blocks"], total);

  auto searches = run.answers_in_written_order("search_evidence");
  ASSERT_EQ(searches.size(), 3u);
  for (const auto& s : searches) {
    ASSERT_TRUE(s["ok"].get<bool>()) << s.dump();
    EXPECT_EQ(keys_of(s["answer"]), (std::vector<std::string>{"case_id", "query", "effective_mode", "total_hits", "hits"}));
    ASSERT_FALSE(s["answer"]["hits"].empty()) << s.dump();
    EXPECT_EQ(keys_of(s["answer"]["hits"][0]),
              (std::vector<std::string>{"block_id", "doc_id", "doc_title", "doc_type", "seq_page_num",
                                        "printed_page_label", "overprint_num", "image_rel_path", "section_key",
                                        "block_type", "bm25_score", "semantic_score", "match_source", "bbox",
                                        "snippet"}));
  }
  EXPECT_EQ(searches[0]["answer"]["effective_mode"], "fts5_trigram");
  // Two hits, from a and c. The second search names no mode and is answered as hybrid.
  EXPECT_EQ(searches[0]["answer"]["total_hits"], 2);
  const auto& hybrid = searches[1]["answer"];
  EXPECT_EQ(hybrid["effective_mode"], "hybrid_rrf");
  std::map<std::string, int> sources;
  // Indexing the map starts an absent source at 0, so a source that never occurs fails the checks
  // below with a count of 0.
  for (const auto& h : hybrid["hits"]) ++sources[h["match_source"].get<std::string>()];
  EXPECT_EQ(sources["both"], 2) << hybrid.dump();
  EXPECT_GE(sources["semantic"], 1) << "the notice names the penalty without the query's words: " << hybrid.dump();
  EXPECT_EQ(searches[2]["answer"]["effective_mode"], "semantic_vector");
}

}  // namespace
