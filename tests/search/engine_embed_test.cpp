// The real engine's `embed` through the rebuild command: stored vectors are
// the application's own embedder's bytes, current vectors are kept, edited
// and blanked blocks are followed; outside providers over loopback HTTP.
#include <gtest/gtest.h>

#include "import/import_fixture.h"
#include "search/search_fixture.h"
#include "support/fake_http.h"
#include "util/text.h"

namespace {

using namespace searchtest;

// Each test gets a fresh engine root with its database and a Commands object on the same path.
// Blocks are written straight into the tables, rebuild runs the command, and blobs reads back what
// was stored.
class EngineEmbed : public ::testing::Test {
 protected:
  EngineEmbed() : cmd(e.root(), e.db_path()) {}
  void add_blocks(const std::vector<std::pair<std::string, std::string>>& blocks, const std::string& case_id = "c1") {
    auto c = db::open_conn(e.db_path());
    ASSERT_TRUE(c);
    // One transaction covers the whole list, so thousands of blocks need a single commit. If an
    // insert fails, the assertion returns before that commit.
    auto txn = db::Transaction::immediate(*c);
    for (const auto& [id, text] : blocks)
      ASSERT_TRUE(c->execute("INSERT INTO blocks (id, case_id, content_text) VALUES (?1, ?2, ?3)", id, case_id, text));
    ASSERT_TRUE(txn->commit());
  }
  // Wraps the request under "req" as the command expects. A failed call is recorded as a test
  // failure and gives a null Json, so this suits only rebuilds that should succeed. The round trip
  // through text turns the answer into the plain Json type that the expectations use.
  Json rebuild(Json req) {
    auto a = cmd.call("rebuild_case_embeddings", {{"req", std::move(req)}});
    EXPECT_TRUE(a) << a.error();
    return a ? Json::parse(util::dump_compact(*a)) : Json();
  }
  // Block id -> stored blob of the local model.
  std::map<std::string, std::string> blobs(const std::string& model = std::string(semantic::kLocalModelId)) {
    std::map<std::string, std::string> out;
    auto c = db::open_conn(e.db_path());
    auto st = c->query("SELECT block_id, vector_blob FROM block_vectors WHERE model_id = ?1", model);
    while (st->step().value()) {
      auto b = st->get<std::vector<std::uint8_t>>(1);
      out[st->get<std::string>(0)] = std::string(b.begin(), b.end());
    }
    return out;
  }
  std::string stored_text(const std::string& id) {
    // The text as the engine reads it: bytes, lossily decoded.
    auto c = db::open_conn(e.db_path());
    // The cast fetches the raw bytes, so content that is not valid UTF-8 reaches the embedder
    // unchanged.
    auto v = c->query_value<std::vector<std::uint8_t>>("SELECT CAST(content_text AS BLOB) FROM blocks WHERE id = ?1", id);
    const auto& b = **v;
    return std::string(b.begin(), b.end());
  }
  // Must stay declared before cmd: members are built in declaration order, and cmd takes its paths
  // from e.
  importtest::EngineRoot e;
  Commands cmd;
};

TEST_F(EngineEmbed, StoredVectorsAreTheApplicationsOwnAndCurrentOnesAreKept) {
  add_blocks({{"t1", "借款合同约定违约金为百分之五。"},
              {"t2", "\u0130NTEREST and the \u212Aey LOAN"},
              {"t3", "ΣΊΣΥΦΟΣ 한국어 ＡＢＣ１２３ 合同合同合同"},
              {"t4", "late-fee  sha256  time-barred"},
              {"t5", "   "},
              {"t6", "\n"}});
  // Replaces the newline with bytes that are not valid UTF-8. t6 now counts as a block with text,
  // which leaves t5 as the only blank one and makes the total 5.
  e.exec("UPDATE blocks SET content_text = CAST(x'e59088e5908cff20eda0806162' AS TEXT) WHERE id = 't6'");
  // Another model starts out active, so the later check on is_active shows that the rebuild
  // switches it off as well as turning its own model on.
  e.exec("INSERT INTO embedding_meta (model_id, dimensions, is_active) VALUES ('older-model', 8, 1)");
  auto first = rebuild({{"case_id", "c1"}});
  // The elapsed time differs from run to run, so it is copied from the answer; every other field
  // is fixed.
  EXPECT_EQ(first, Json::parse(R"({"case_id":"c1","provider":"local_builtin","model_id":"local-legal-tfidf-256",)"
                               R"("dimensions":256,"total_blocks":5,"indexed_blocks":5,"skipped_cached":0,)"
                               R"("elapsed_ms":)" + first["elapsed_ms"].dump() + "}"));
  auto stored = blobs();
  ASSERT_EQ(stored.size(), 5u);
  // The expected bytes are computed from the text read back from the database, which covers t6,
  // whose content was changed after the insert.
  for (const auto& [id, blob] : stored)
    EXPECT_EQ(blob, semantic::vector_blob(semantic::embed_text_local_builtin(stored_text(id)))) << id;
  EXPECT_EQ(e.text("SELECT group_concat(model_id) FROM embedding_meta WHERE is_active = 1"), "local-legal-tfidf-256");

  auto again = rebuild({{"case_id", "c1"}});
  EXPECT_EQ(again["skipped_cached"], 5);
  // indexed_blocks counts the vectors that were kept too, so it stays at 5 although nothing was
  // embedded again.
  EXPECT_EQ(again["indexed_blocks"], 5);

  // One edited block is embedded again; a blanked one loses its vector.
  e.exec("UPDATE blocks SET content_text = '补充协议已经签订' WHERE id = 't1'");
  // With t4 blank, t1, t2, t3 and t6 remain. Three of them keep their vectors and t1 is embedded
  // anew, hence total 4, skipped 3 and indexed 4.
  e.exec("UPDATE blocks SET content_text = '  ' WHERE id = 't4'");
  auto edited = rebuild({{"case_id", "c1"}});
  EXPECT_EQ(edited["total_blocks"], 4);
  EXPECT_EQ(edited["skipped_cached"], 3);
  EXPECT_EQ(edited["indexed_blocks"], 4);
  stored = blobs();
  EXPECT_FALSE(stored.contains("t4"));
  EXPECT_EQ(stored["t1"], semantic::vector_blob(semantic::embed_text_local_builtin("补充协议已经签订")));

  // No text has changed since the last rebuild, so only the force flag explains why no vector is
  // skipped.
  auto forced = rebuild({{"case_id", "c1"}, {"force", true}});
  EXPECT_EQ(forced["skipped_cached"], 0);
  EXPECT_EQ(forced["indexed_blocks"], 4);
  EXPECT_EQ(text_of(cmd.call("get_embedding_status", {{"caseId", "c1"}})),
            R"({"case_id":"c1","active_model":"local-legal-tfidf-256","dimensions":256,"indexed_blocks":4,"total_blocks":4})");
}

TEST_F(EngineEmbed, LargeCaseOnWorkerProcessesStoresTheSameBytes) {
  std::vector<std::pair<std::string, std::string>> blocks;
  const char* parts[] = {"原告", "被告", "借款", "合同", "违约金", "利息", "Loan", "BREACH", "late fee", "\u0130",
                         "の", "契約", "，", " ", "2021年", "sha256", "判决书", "ライセンス"};
  // More blocks than the engine embeds in its own process (4,096).
  for (int i = 0; i < 4500; ++i) {
    std::string t;
    // Picks twelve parts by a fixed formula, so each run has the same texts. For i = 0 the first
    // indexes are 0, 4, 14 and 12, and the text begins "原告违约金2021年，".
    for (int k = 0; k < 12; ++k) t += parts[(i * 7 + k * k * 3 + k) % 18];
    blocks.emplace_back("L" + std::to_string(i), t);
  }
  add_blocks(blocks);
  // One more block in the same case makes the total 4,501.
  add_blocks({{"other", "合同"}}, "c1");
  auto r = rebuild({{"case_id", "c1"}});
  EXPECT_EQ(r["total_blocks"], 4501);
  EXPECT_EQ(r["indexed_blocks"], 4501);
  auto stored = blobs();
  ASSERT_EQ(stored.size(), 4501u);
  std::size_t differing = 0;
  // A block without a stored vector yields an empty string here and so counts as differing.
  // Summing first gives one failure instead of thousands.
  for (const auto& [id, text] : blocks)
    differing += stored[id] != semantic::vector_blob(semantic::embed_text_local_builtin(text));
  EXPECT_EQ(differing, 0u);
}

// For example, "合同" is followed by "同法": joined without a boundary, the two would produce the gram
// "同同", which belongs to neither.
TEST_F(EngineEmbed, BlocksEmbeddedTogetherKeepTheirGramsApart) {
  // The engine embeds a range of blocks at once; each block's bytes must be
  // its own: no gram across two blocks, a one-character run beside longer
  // ones, repeated grams, the edges of the character class, and blocks
  // without features between blocks with them.
  const std::vector<std::string> texts = {
      "合同", "同法", "合", "违约金违约金违约金，合同合同。", "abc合同def ABC abc", "", "   ", "！？",
      "\u3004\u3005\u3006\u3007\u3040\u3041\u3096\u3097\u309c\u309d\u309e\u309f",
      "\u30a0\u30a1\u30fa\u30fb\u30fc\u30fe\u30ff\u33ff\u3400\u4dbf\u4dc0\u4dff\u4e00\u9fff\ua000",
      "借款\U0001F600借款\U00020000借款", "解雇解雇 解雇", "ＡＢＣ合同ａｂｃ", "合同法合同法合同法合同法", "x", "法"};
  std::vector<std::pair<std::string, std::string>> blocks;
  // The ids run from 100 to 115, all three digits long, so sorting them as text keeps the order of
  // the list and the neighbours stay neighbours.
  for (std::size_t i = 0; i < texts.size(); ++i) blocks.emplace_back(std::to_string(100 + i), texts[i]);
  add_blocks(blocks);
  auto r = rebuild({{"case_id", "c1"}});
  EXPECT_EQ(r["indexed_blocks"], 14);  // the empty and the blank block have no text to index
  auto stored = blobs();
  for (const auto& [id, text] : blocks) {
    // Blank blocks get no vector, so there is nothing to compare. Blocks such as "！？" have text
    // and are compared, even though they carry no features.
    if (util::trim(text).empty()) continue;
    EXPECT_EQ(stored[id], semantic::vector_blob(semantic::embed_text_local_builtin(text))) << id << " " << text;
  }
}

TEST_F(EngineEmbed, BlockMovedToAnotherCaseTakesItsVectorAlong) {
  e.exec("INSERT INTO cases (id, name) VALUES ('c2', 'c2')");
  add_blocks({{"m1", "借款合同"}, {"m2", "违约金"}});
  rebuild({{"case_id", "c1"}});
  // Only the block's row changes here; the vector was stored while m2 still belonged to c1.
  e.exec("UPDATE blocks SET case_id = 'c2' WHERE id = 'm2'");
  // The plain rebuild comes first and must already pick up the moved block: its old vector does
  // not count as cached for c2. The forced one then repeats the work and must not leave a second
  // row for m2.
  for (bool force : {false, true}) {
    auto moved = rebuild({{"case_id", "c2"}, {"force", force}});
    EXPECT_EQ(moved["indexed_blocks"], 1) << force;
    EXPECT_EQ(moved["skipped_cached"], 0) << force;
    EXPECT_EQ(e.text("SELECT group_concat(v) FROM (SELECT block_id || ':' || case_id AS v FROM block_vectors ORDER BY 1)"), "m1:c1,m2:c2") << force;
    EXPECT_EQ(blobs()["m2"], semantic::vector_blob(semantic::embed_text_local_builtin("违约金")));
  }
  // c1 is left with m1 alone.
  EXPECT_EQ(rebuild({{"case_id", "c1"}})["indexed_blocks"], 1);
}

TEST_F(EngineEmbed, OutsideProviderOverHttp) {
  add_blocks({{"h1", "第一段"}, {"h2", "第二段"}, {"h3", "第三段"}});
  testsupport::FakeHttpServer server;
  const std::string key = "sk-embed-test-key-0001";
  server.route("POST", "/v1/embeddings", [&](const testsupport::FakeRequest& req) {
    // The comparison is exact, so the spaces around the key in the request must be gone before it
    // is sent. The refusal repeats the header on purpose, so an error message that quoted the
    // response body would expose the key.
    if (req.header("Authorization") != "Bearer " + key)
      return testsupport::FakeResponse(401, R"({"error":"bad key )" + req.header("Authorization") + R"("})");
    auto body = Json::parse(req.body);
    Json data = Json::array();
    // Answered in reverse order; the index places each vector.
    for (int i = static_cast<int>(body["input"].size()) - 1; i >= 0; --i)
      data.push_back({{"index", i}, {"embedding", {i + 1, 0.5, -2}}});
    return testsupport::FakeResponse(200, Json{{"data", data}, {"model", body["model"]}}.dump());
  });
  // The model name and the key carry outer spaces; the answer and the request sent must both show
  // the trimmed name.
  Json req{{"case_id", "c1"}, {"provider", "openai"}, {"model", " text-emb "}, {"base_url", server.url() + "/v1"},
           {"api_key", " " + key + " "}};
  auto r = rebuild(req);
  EXPECT_EQ(r["model_id"], "text-emb");
  EXPECT_EQ(r["provider"], "openai");
  EXPECT_EQ(r["dimensions"], 3);
  EXPECT_EQ(r["indexed_blocks"], 3);
  // All three texts travel in one request, in block order.
  ASSERT_EQ(server.count("/v1/embeddings"), 1u);
  auto sent = Json::parse(server.requests()[0].body);
  EXPECT_EQ(sent["model"], "text-emb");
  EXPECT_EQ(sent["input"], Json::array({"第一段", "第二段", "第三段"}));
  auto stored = blobs("text-emb");
  // Three floats of four bytes each make 12 bytes. h1 has index 0 and so the vector 1, 0.5, -2,
  // although the server sends it last. Placing vectors by arrival would give h1 a first component
  // of 3.
  std::string want(12, '\0');
  const float first[3] = {1.0f, 0.5f, -2.0f};
  std::memcpy(want.data(), first, 12);
  EXPECT_EQ(stored["h1"], want);
  EXPECT_EQ(e.text("SELECT model_id FROM embedding_meta WHERE is_active = 1"), "text-emb");

  // A refused key, a missing model, a blank provider: clear failures, no key.
  struct Case {
    Json req;
    std::string want;
  } failures[] = {
      {{{"case_id", "c1"}, {"provider", "openai"}, {"model", "text-emb"}, {"base_url", server.url() + "/v1"},
        {"api_key", key + "-wrong"}, {"force", true}},
       "语义索引构建失败: embed: model service 127.0.0.1:" + std::to_string(server.port()) +
           " refused the API key (HTTP 401)"},
      {{{"case_id", "c1"}, {"provider", "openai"}, {"base_url", server.url() + "/v1"}, {"api_key", key}},
       "语义索引构建失败: embed: provider 'openai' needs --model and --base-url"},
      {{{"case_id", "c1"}, {"provider", "  "}, {"api_key", key}},
       "语义索引构建失败: embed: the provider is blank; use local_builtin or an OpenAI-compatible provider with "
       "--model and --base-url"},
      {{{"case_id", "nope"}}, "语义索引构建失败: embed: no case 'nope' in the vault"},
  };
  // The wrong-key case sets force because these blocks already have vectors for text-emb, and the
  // refusal can only be seen if the service is asked again. The other cases fail on the provider
  // settings or on the unknown case.
  for (const auto& f : failures) {
    const std::string got = text_of(cmd.call("rebuild_case_embeddings", {{"req", f.req}}));
    EXPECT_EQ(got, f.want);
    // Both keys begin with this text, so the check covers the right key and the wrong one.
    EXPECT_EQ(got.find("sk-embed"), std::string::npos);
  }
}

}  // namespace
