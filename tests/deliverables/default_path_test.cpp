// The default output path of a Markdown export: the folder beside the
// case's evidence, the name made from the title, the numbering past names
// taken, and the claim that keeps two exports off one name.
#include <gtest/gtest.h>

#include <thread>

#include "db/export_dir.h"
#include "deliverables/deliverables_fixture.h"
#include "util/text.h"

namespace {

using namespace dlvtest;

Json export_args(const std::string& title, std::optional<Json> output = std::nullopt) {
  Json args{{"caseId", "c1"}, {"docKind", "complaint"}, {"title", title}, {"contentMarkdown", "正文"}};
  // Three inputs stay distinct: no value leaves the key out, a JSON null sends null, and a string
  // is sent as it is.
  if (output) args["outputPath"] = *output;
  return args;
}

// The --output the engine was given by the last run.
std::string last_output(const RecordingEngine& e) {
  // Needs at least one recorded run, since back() on an empty list is undefined.
  auto args = RecordingEngine::tail_args(e.calls().back());
  // The arguments end with "--output", the path, "--config-stdin", so the path is second from the
  // end.
  return args[args.size() - 2];
}

TEST(DefaultExportPath, NameFromTheTitle) {
  EXPECT_EQ(db::deliverable_name_from_title(std::string(60, 'a')), std::string(48, 'a'));
  struct Case { std::string title, name; };
  const Case cases[] = {
      {"", "法律文书"},
      {std::string(48, ' ') + "后面的字", "法律文书"},
      {"???", "___"},
      {"借款/合同:纠纷", "借款_合同_纠纷"},
      {"  起诉状 ", "起诉状"},
      {"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十", std::string()},
      {"a\tb\nc\x01", "a_b_c_"},
  };
  for (const auto& c : cases) {
    // An empty `name` marks the long title, whose expected value is its first 48 characters,
    // counted as characters and not as bytes.
    std::string want = c.name.empty() ? util::truncate_chars(c.title, 48) : c.name;
    EXPECT_EQ(db::deliverable_name_from_title(c.title), want) << c.title;
  }
}

TEST(DefaultExportPath, FolderBesideTheEvidence) {
  RecordingEngine e;
  testsupport::TempDir outside;
  // Path equality compares the spelling and not the folder on disk, so the expected folders are
  // built from canonical paths.
  const fs::path a = fs::canonical(outside.path()) / "case" / "a", b = fs::canonical(outside.path()) / "case" / "b";
  const fs::path project = fs::canonical(outside.path()) / "project";
  for (const auto& dir : {a, b, project}) fs::create_directories(dir);
  fs::create_directories(e.root() / "inbox" / "x");
  fs::create_directories(e.root() / "inbox" / "y");
  const fs::path root = fs::canonical(e.root());
  // The row alone matters; the PDF it names is never created. `when` becomes created_at, which
  // sets the import order, and the values are pasted into the SQL, so they must hold no quotes.
  auto file = [](const std::string& id, const std::string& path, const std::string& when) {
    return "INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash, created_at) VALUES ('" + id +
           "', 'c1', 'f', '" + path + "', 'h', '" + when + "');";
  };
  struct Case { std::string setup; fs::path want_folder; };
  // Evidence in one folder gives that folder, while files in case/b and case/a give a delivery
  // folder under their parent, case. An existing source_dir wins over the evidence and is trimmed
  // first; one that is gone is passed over in favour of the evidence folder. In the inbox case r2
  // has the earlier date, so inbox/x is chosen although r1 was inserted first.
  const Case cases[] = {
      {"", root / "out" / "exports" / "deliverables"},
      {file("r1", (a / "1.pdf").string(), "2024-01-02"), a},
      {file("r1", (a / "1.pdf").string(), "2024-01-02") + file("r2", (a / "2.pdf").string(), "2024-01-01"), a},
      {file("r1", (b / "1.pdf").string(), "2024-01-02") + file("r2", (a / "2.pdf").string(), "2024-01-01"),
       a.parent_path() / "泰索林交付"},
      // Inside the data root the common parent is too broad: the first folder by import order.
      {file("r1", "inbox/y/1.pdf", "2024-01-02") + file("r2", "inbox/x/2.pdf", "2024-01-01"), root / "inbox" / "x"},
      {"UPDATE cases SET source_dir = ' " + project.string() + " ' WHERE id = 'c1';" +
           file("r1", (a / "1.pdf").string(), "2024-01-02"),
       project / "泰索林交付"},
      {"UPDATE cases SET source_dir = '" + (outside.path() / "gone").string() + "' WHERE id = 'c1';" +
           file("r1", (b / "1.pdf").string(), "2024-01-02"),
       b},
  };
  for (const auto& c : cases) {
    // The reset runs in front of each setup, so no case sees the rows or the source_dir of the one
    // before.
    e.exec("DELETE FROM raw_files; UPDATE cases SET source_dir = NULL;" + c.setup);
    EXPECT_EQ(db::resolve_default_deliverable_export_dir(e.db(), e.root(), "c1"), c.want_folder) << c.setup;
  }
  // A database that cannot be opened leads to the fallback folder, not to an error.
  EXPECT_EQ(db::resolve_default_deliverable_export_dir(outside / "not-a-dir" / "x.db", e.root(), "c1"),
            e.root() / "out" / "exports" / "deliverables");

  // The command creates the folder and passes the path on.
  e.exec("DELETE FROM raw_files; UPDATE cases SET source_dir = '" + project.string() + "'");
  Commands cmd(e.root(), e.db());
  // An omitted path, a null and a blank string all ask for the default. Each run takes a name of
  // its own: 起诉状.docx, then _2, then _3.
  for (const auto& output : {std::optional<Json>(), std::optional<Json>(nullptr), std::optional<Json>(" \t ")})
    ASSERT_TRUE(cmd.call("export_markdown_deliverable_docx", export_args("起诉状", output)));
  EXPECT_EQ(last_output(e), (project / "泰索林交付" / "起诉状_3.docx").string());
  // The recording script writes no DOCX, so this file is the claim made by the command itself, and
  // it stays after a successful run.
  EXPECT_TRUE(fs::is_regular_file(project / "泰索林交付" / "起诉状.docx"));
}

TEST(DefaultExportPath, NumberingClaimsAndRefusal) {
  RecordingEngine e;
  Commands cmd(e.root(), e.db());
  const fs::path folder = e.root() / "out" / "exports" / "deliverables";
  fs::create_directories(folder / "案_2.docx");  // a folder of that name counts as taken
  std::ofstream(folder / "案.docx") << "lawyer's own file";
  ASSERT_TRUE(cmd.call("export_markdown_deliverable_docx", export_args("案")));
  // The plain name is taken by a file and _2 by a folder, so the first free number is 3.
  EXPECT_EQ(last_output(e), (folder / "案_3.docx").string());
  EXPECT_EQ(testsupport::read_file(folder / "案.docx"), "lawyer's own file");

  // An explicit path is used as sent, even with blanks around it.
  ASSERT_TRUE(cmd.call("export_markdown_deliverable_docx", export_args("案", " /x/y.docx ")));
  EXPECT_EQ(last_output(e), " /x/y.docx ");

  // The export above still holds 案_3.docx, so filling 4 to 999 leaves no number free.
  for (int n = 4; n <= 999; ++n) std::ofstream(folder / ("案_" + std::to_string(n) + ".docx"));
  const auto runs = e.calls().size();
  EXPECT_EQ(text_of(cmd.call("export_markdown_deliverable_docx", export_args("案"))),
            "导出法院标准 Word 文档失败: 「案.docx」至「案_999.docx」均已存在");
  // The refusal comes before the engine is started, so the number of recorded runs does not
  // change.
  EXPECT_EQ(e.calls().size(), runs);
}

TEST(DefaultExportPath, FailedExportReleasesItsClaim) {
  // The engine fails after the command has claimed a name, and its standard error becomes the
  // message.
  RecordingEngine e("sys.stderr.write('disk full'); sys.exit(1)");
  Commands cmd(e.root(), e.db());
  EXPECT_EQ(text_of(cmd.call("export_markdown_deliverable_docx", export_args("答辩状"))),
            "导出法院标准 Word 文档失败: disk full");
  const fs::path folder = e.root() / "out" / "exports" / "deliverables";
  EXPECT_TRUE(fs::is_directory(folder));
  // The folder stays but the claimed file is gone, so a later export can take the plain name
  // again.
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST(DefaultExportPath, ConcurrentExportsOfOneTitleGetTwoNames) {
  // The half-second sleep keeps the runs overlapping. The script answers with the path it was
  // given, again the second argument from the end.
  RecordingEngine e("time.sleep(0.5); print(json.dumps({'output': sys.argv[-2]}))");
  Commands cmd(e.root(), e.db());
  // Sized before the threads start, so each thread writes only its own element and the vector
  // never reallocates.
  std::vector<std::string> outputs(3);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&, i] {
      auto r = cmd.call("export_markdown_deliverable_docx", export_args("同名"));
      // An error is stored as text in place of a path, so it shows up in the comparison after the
      // join.
      outputs[i] = r ? (*r)["output"].get<std::string>() : r.error();
    });
  for (auto& t : threads) t.join();
  // Which thread gets which name is not fixed, so the answers are sorted. The plain name comes
  // first because '.' sorts before '_'.
  std::sort(outputs.begin(), outputs.end());
  const fs::path folder = e.root() / "out" / "exports" / "deliverables";
  EXPECT_EQ(outputs, (std::vector<std::string>{(folder / "同名.docx").string(), (folder / "同名_2.docx").string(),
                                               (folder / "同名_3.docx").string()}));
}

}  // namespace
