// The embedding status of a case and its quick command.
#include <gtest/gtest.h>

#include "db/search/embedding_status.h"
#include "search/search_fixture.h"

namespace {

using namespace searchtest;

// Gives the status as JSON or the error text, so a failure shows up in the same comparison.
std::string status_of(const SearchVault& v, const std::string& case_id) {
  auto s = db::get_embedding_status(v.db(), case_id);
  return s ? util::dump_compact(db::to_json(*s)) : s.error();
}

TEST(EmbeddingStatus, CountsAndTheActiveModel) {
  // The setup is SQL run after the blocks are written. In the case of the newest active row, m-off
  // is newer but not active, so m-new wins over m-old, and the vector under m-old is not counted:
  // 2 indexed, not 3. With vectors of an older model only, the active model is still named but 0
  // blocks are indexed. A row whose dimensions are the text many is passed over, and the model
  // comes from the case's own vector.
  struct Case {
    std::string name, setup, case_id, want;
  } cases[] = {
      {"no vectors yet", "", "c1",
       R"({"case_id":"c1","active_model":null,"dimensions":0,"indexed_blocks":0,"total_blocks":3})"},
      {"no vector table", "DROP TABLE block_vectors", "c1",
       R"({"case_id":"c1","active_model":null,"dimensions":0,"indexed_blocks":0,"total_blocks":3})"},
      {"model from the case's first vector", "DROP TABLE embedding_meta;"
       "INSERT INTO block_vectors VALUES ('b1','c1','m-a',8,x'00','h',NULL)", "c1",
       R"({"case_id":"c1","active_model":"m-a","dimensions":8,"indexed_blocks":1,"total_blocks":3})"},
      {"no meta and no vector of the case", "DROP TABLE embedding_meta;"
       "INSERT INTO block_vectors VALUES ('b9','c2','m-a',8,x'00','h',NULL)", "c1",
       R"({"case_id":"c1","active_model":null,"dimensions":0,"indexed_blocks":0,"total_blocks":3})"},
      {"newest active row wins", "INSERT INTO embedding_meta VALUES ('m-old',4,1,'2024-01-01 00:00:00');"
       "INSERT INTO embedding_meta VALUES ('m-new',16,1,'2024-06-01 00:00:00');"
       "INSERT INTO embedding_meta VALUES ('m-off',32,0,'2025-01-01 00:00:00');"
       "INSERT INTO block_vectors VALUES ('b1','c1','m-new',16,x'00','h',NULL);"
       "INSERT INTO block_vectors VALUES ('b2','c1','m-new',16,x'00','h',NULL);"
       "INSERT INTO block_vectors VALUES ('b1','c1','m-old',4,x'00','h',NULL)", "c1",
       R"({"case_id":"c1","active_model":"m-new","dimensions":16,"indexed_blocks":2,"total_blocks":3})"},
      {"a case with only an older model's vectors", "INSERT INTO embedding_meta VALUES ('m-new',16,1,'2024-06-01');"
       "INSERT INTO block_vectors VALUES ('b1','c1','m-old',4,x'00','h',NULL)", "c1",
       R"({"case_id":"c1","active_model":"m-new","dimensions":16,"indexed_blocks":0,"total_blocks":3})"},
      {"unreadable active row falls back", "INSERT INTO embedding_meta VALUES ('m-x','many',1,'2024-06-01');"
       "INSERT INTO block_vectors VALUES ('b1','c1','m-a',8,x'00','h',NULL)", "c1",
       R"({"case_id":"c1","active_model":"m-a","dimensions":8,"indexed_blocks":1,"total_blocks":3})"},
      {"unknown case", "", "nope",
       R"({"case_id":"nope","active_model":null,"dimensions":0,"indexed_blocks":0,"total_blocks":0})"},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh vault because some setups drop tables.
    SearchVault v;
    // Blank, spaced and NULL-like texts are not counted; a line break is text.
    v.add_block({"b1", "合同"});
    // Counted, as only spaces make a text blank. With b1 and b3 this gives the 3 of the expected
    // totals, while b4, b5 and the block of c2 are left out.
    v.add_block({"b2", "\n"});
    v.add_block({"b3", "  x  "});
    v.add_block({"b4", "    "});
    v.add_block({"b5", ""});
    // Has neither document nor page, so both are stored as NULL.
    v.add_block({"b9", "合同", {}, {}, 0, {}, "c2"});
    if (!c.setup.empty()) v.exec(c.setup);
    EXPECT_EQ(status_of(v, c.case_id), c.want) << c.name;
  }
}

TEST(EmbeddingStatus, CommandAssuresTheSchemaFirst) {
  SearchVault v;
  v.add_block({"b1", "合同"});
  v.exec("DROP TABLE block_vectors");
  // The process remembers which databases it has already prepared. The entry must go, under the
  // canonical path it is kept by, or the command would skip the schema step and the dropped table
  // would stay away.
  db::ensured_db_paths_set().lock()->erase(std::filesystem::canonical(v.db()).native());
  Commands cmd(v.root(), v.db());
  EXPECT_EQ(text_of(cmd.call("get_embedding_status", {{"caseId", "c1"}})),
            R"({"case_id":"c1","active_model":null,"dimensions":0,"indexed_blocks":0,"total_blocks":1})");
  // The status reads the same with or without the vector table, as the table of cases above shows.
  // Only this count proves that the command created it again.
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'block_vectors'"), 1);
  // The argument is named caseId here, not case_id as inside the rebuild request, and the refusal
  // uses that name.
  EXPECT_EQ(text_of(cmd.call("get_embedding_status", {})),
            "invalid args `caseId` for command `get_embedding_status`: command get_embedding_status missing "
            "required key caseId");
}

}  // namespace
