// Case hot-words through the real dispatcher: the engine's lists on a real
// vault, and the stored list whenever the engine gives nothing usable.
#include <gtest/gtest.h>

#include <filesystem>

#include "cases/cases_fixture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using casetest::CaseVault;
using casetest::Commands;

// Runs the hot-word commands against a temporary vault and checks the summary of custom, automatic
// and combined words they answer with. SetUp stores 原告 and abc for case c1, and kFallbackSummary
// is how that stored list reads when the engine gives nothing usable. Some tests put a small
// Python script in the engine's place to force one kind of output, others copy in the real core
// folder. An update stores first and then answers with the same summary that a get gives. Where
// answers are compared as text, the order of the keys counts too.
const char* kFallbackSummary = R"({"custom_hotwords":["原告","abc"],"auto_hotwords":[],"all_hotwords":["原告","abc"]})";

class Hotwords : public CaseVault, public ::testing::Test {
 protected:
  // CaseVault is the first base, so root() and db() are ready when this member is built.
  Commands cmd{root(), db()};

  void SetUp() override {
    add_case("c1", "甲案");
    exec("UPDATE cases SET custom_hotwords_json = '[\"原告\",\"abc\"]' WHERE id = 'c1'");
  }
  // Puts the engine of the source tree into the vault, replacing files of the same name. The
  // bytecode cache copied along is dropped, so Python starts from the copied sources.
  void use_real_engine() {
    fs::copy(testsupport::source_dir() / "core", root() / "core",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::remove_all(root() / "core" / "__pycache__");
  }
  std::string get() { return casetest::text_of(cmd.call("get_case_hotwords", {{"caseId", "c1"}})); }
};

// Every way the engine can fail gives the stored list twice and no automatic words.
TEST_F(Hotwords, EngineProblemsGiveTheStoredListTwice) {
  struct Row {
    const char* what;
    const char* script;  // nullptr: no script at all
  };
  // Two rows print valid JSON on purpose. "fails" prints three empty lists before exit status 1,
  // so using its output would give empty lists instead of the stored one. The last row prints an
  // array of 5 << 20 = 5242880 spaces between brackets, which would also read as three empty lists
  // if its size did not rule it out.
  const Row rows[] = {
      {"missing script", nullptr},
      {"fails", "import sys\nprint('{\"custom_hotwords\":[],\"auto_hotwords\":[],\"all_hotwords\":[]}')\nsys.exit(1)\n"},
      {"not JSON", "print('hello')\n"},
      {"nothing printed", "pass\n"},
      {"over the output bound", "import sys\nsys.stdout.write('[' + ' ' * (5 << 20) + ']')\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Removing a file that is not there is no error, so this clears whatever script is present and
    // the nullptr row really runs without one.
    fs::remove(root() / "core" / "legal_docx.py");
    if (row.script) tmp().write("root/core/legal_docx.py", row.script);
    EXPECT_EQ(get(), kFallbackSummary);
    // Stores the same words again, which leaves the next row the same starting list.
    auto updated = cmd.call("update_case_custom_hotwords", {{"caseId", "c1"}, {"customHotwords", {"原告", "abc"}}});
    EXPECT_EQ(casetest::text_of(updated), kFallbackSummary);
  }
}

// Output the engine printed: each list is read on its own, its strings
// trimmed and blanks dropped, order and repeats kept; a list that is missing
// or not an array is empty and never brings back the stored list.
TEST_F(Hotwords, EngineListsAreReadElementByElement) {
  struct Row {
    const char* what;
    const char* printed;
    const char* want;
  };
  const Row rows[] = {
      {"numbers and blanks among the words",
       R"({"custom_hotwords":["原告"],"auto_hotwords":[1,"  "," 被告 ","","张三"],"all_hotwords":["原告","被告","张三"]})",
       R"({"custom_hotwords":["原告"],"auto_hotwords":["被告","张三"],"all_hotwords":["原告","被告","张三"]})"},
      {"order and repeats kept, wide spaces trimmed",
       "{\"custom_hotwords\":[\"\u3000乙\u3000\",\"甲\",\"乙\",null,[\"x\"],{\"y\":1},true],"
       "\"auto_hotwords\":[\"\\t丙\\n\"],\"all_hotwords\":[\"乙\",\"乙\"]}",
       R"({"custom_hotwords":["乙","甲","乙"],"auto_hotwords":["丙"],"all_hotwords":["乙","乙"]})"},
      {"a list missing", R"({"custom_hotwords":["原告"],"auto_hotwords":["张三"]})",
       R"({"custom_hotwords":["原告"],"auto_hotwords":["张三"],"all_hotwords":[]})"},
      {"lists that are no arrays",
       R"({"custom_hotwords":"原告","auto_hotwords":{"0":"张三"},"all_hotwords":null})",
       R"({"custom_hotwords":[],"auto_hotwords":[],"all_hotwords":[]})"},
      {"a value without keys", R"(["原告","张三"])", R"({"custom_hotwords":[],"auto_hotwords":[],"all_hotwords":[]})"},
      {"surrounded by blank lines", "\n\n {\"auto_hotwords\":[\" 张三\"]} \n",
       R"({"custom_hotwords":[],"auto_hotwords":["张三"],"all_hotwords":[]})"},
  };
  // The script prints the file beside it, so a row changes only data and needs no quoting inside
  // Python source.
  tmp().write("root/core/legal_docx.py", "import sys\nsys.stdout.write(open(__file__ + '.out', encoding='utf-8').read())\n");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    tmp().write("root/core/legal_docx.py.out", row.printed);
    EXPECT_EQ(get(), row.want);
  }
}

// " 原告 " is trimmed and makes the second 原告 a repeat, the empty string goes, and ABC is a repeat
// of abc because case is ignored; the first spelling stays.
TEST_F(Hotwords, UpdateStoresTheNormalisedList) {
  auto updated = cmd.call("update_case_custom_hotwords",
                          {{"caseId", "c1"}, {"customHotwords", {" 原告 ", "原告", "", "abc", "ABC"}}});
  EXPECT_EQ(casetest::text_of(updated), kFallbackSummary);
  // Reads the row itself, since the answer alone would not show that the trimmed list was stored.
  EXPECT_EQ(text("SELECT custom_hotwords_json FROM cases WHERE id = 'c1'"), R"(["原告","abc"])");
}

TEST_F(Hotwords, UnknownCaseChangesNoRowAndStillAnswers) {
  use_real_engine();
  // One string of the ids and lists in the table, so a change to another case's row would show as
  // well.
  const std::string before = text("SELECT group_concat(id || custom_hotwords_json) FROM cases");
  auto updated = cmd.call("update_case_custom_hotwords", {{"caseId", "nope"}, {"customHotwords", {"甲"}}});
  EXPECT_EQ(casetest::text_of(updated), R"({"custom_hotwords":[],"auto_hotwords":[],"all_hotwords":[]})");
  EXPECT_EQ(text("SELECT group_concat(id || custom_hotwords_json) FROM cases"), before);
}

TEST_F(Hotwords, MissingArgumentIsRefused) {
  EXPECT_FALSE(cmd.call("update_case_custom_hotwords", {{"caseId", "c1"}}));
  EXPECT_FALSE(cmd.call("get_case_hotwords", util::Json::object()));
}

// The real engine: person names first seen first, excluded names and
// names of digits alone or blank left out, the case number last; the
// combined list drops the repeat 原告 and ABC/abc.
TEST_F(Hotwords, RealEngineListsOnASmallVault) {
  use_real_engine();
  exec("UPDATE cases SET case_number = '(2024)京0105民初1号', custom_hotwords_json = '[\"原告\",\"ABC\"]' WHERE id = 'c1'");
  add_case("c2", "乙案");
  // p6 shows that exclusion goes by name: p2 excludes that name, so the later witness row does not
  // bring it back. p9 belongs to another case and must not appear.
  exec("INSERT INTO entities_persons (id, case_id, name, person_role, created_at) VALUES "
       "('p1', 'c1', '张三', 'plaintiff', '2024-01-02'), ('p2', 'c1', '李四', 'excluded', '2024-01-01'),"
       "('p3', 'c1', '王五', 'defendant', '2024-01-01'), ('p4', 'c1', '2024', 'other', '2024-01-01'),"
       "('p5', 'c1', '   ', 'other', '2024-01-01'), ('p6', 'c1', '李四', 'witness', '2024-01-03'),"
       "('p7', 'c1', '原告', 'other', '2024-01-04'), ('p8', 'c1', 'abc', 'other', '2024-01-05'),"
       "('p9', 'c2', '赵六', 'plaintiff', '2024-01-01')");
  // The custom words lead the combined list, so the spelling ABC wins over the later abc.
  EXPECT_EQ(get(), R"({"custom_hotwords":["原告","ABC"],"auto_hotwords":["王五","张三","原告","abc","(2024)京0105民初1号"],)"
                   R"("all_hotwords":["原告","ABC","王五","张三","(2024)京0105民初1号"]})");
}

TEST_F(Hotwords, RealEngineCombinedListStopsAt200) {
  use_real_engine();
  std::string values;
  // Every row has the same created_at, so the expected order rests on ties keeping the order of
  // insertion; sorting by id as text would put p10 before p2.
  for (int i = 0; i < 250; ++i) values += (i ? "," : "") + ("('p" + std::to_string(i) + "', 'c1', '人" + std::to_string(i) + "', 'other', '2024')");
  exec("INSERT INTO entities_persons (id, case_id, name, person_role, created_at) VALUES " + values);
  auto summary = cmd.call("get_case_hotwords", {{"caseId", "c1"}});
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ((*summary)["auto_hotwords"].size(), 250u);
  // Stops the test here on a wrong size, because the checks below index up to 199. The stored 原告
  // and abc take places 0 and 1, so place 199 holds 人197, while the automatic list keeps all 250.
  ASSERT_EQ((*summary)["all_hotwords"].size(), 200u);
  EXPECT_EQ((*summary)["all_hotwords"][0], "原告");
  EXPECT_EQ((*summary)["all_hotwords"][199], "人197");
}

}  // namespace
