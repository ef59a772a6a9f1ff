// DOCX export through the real engine: the file opens with python-docx and
// as a ZIP of XML parts holding what was written; refused outputs write
// nothing.
#include <gtest/gtest.h>

#include "deliverables/deliverables_fixture.h"
#include "native_doc/xml_stream.h"
#include "native_doc/zip_archive.h"

namespace {

using namespace dlvtest;

// The tests depend on its parts: a top heading that may equal the export title, one bold and one
// italic run, a numbered list and a single table.
constexpr const char* kMarkdown =
    "# 民事起诉状\n\n"
    "原告：**张三**，住北京市。\n"
    "被告：李四，*下落不明*。\n\n"
    "## 诉讼请求\n\n"
    "1. 偿还借款本金\n"
    "2. 承担诉讼费用\n\n"
    "| 序号 | 证据名称 |\n"
    "|---|---|\n"
    "| 1 | 借款合同 |\n\n"
    "此致\n";

// What word/document.xml holds: the text of each paragraph, the tables,
// and the runs that do not name an East Asian font.
struct DocumentXml : native_doc::XmlHandler {
  // One entry for each paragraph start, in document order. Paragraphs inside table cells count
  // too, which is how holds() finds 借款合同.
  std::vector<std::string> paragraphs;
  int tables = 0, runs = 0, runs_without_east_asia = 0, bold_runs = 0, italic_runs = 0;
  // State between callbacks: whether the parser is inside a text element, and whether the current
  // run has named an East Asian font so far.
  bool in_text = false, run_has_east_asia = false;
  void start(std::string_view name, native_doc::XmlAttrs attrs) override {
    if (name == "p") paragraphs.emplace_back();
    if (name == "tbl") ++tables;
    if (name == "r") {
      ++runs;
      // Reset at each run, so a font named in an earlier run does not count for this one.
      run_has_east_asia = false;
    }
    if (name == "rFonts" && attrs.get("eastAsia") != nullptr) run_has_east_asia = true;
    if (name == "b") ++bold_runs;
    if (name == "i") ++italic_runs;
    // Set at each start tag, so the start of any other element also switches text collection off.
    in_text = name == "t";
  }
  void end(std::string_view name) override {
    // Judged only when the run closes, because the font element is a child of the run and comes
    // after its start tag.
    if (name == "r" && !run_has_east_asia) ++runs_without_east_asia;
    if (name == "t") in_text = false;
  }
  void text(std::string_view t) override {
    // Appends, since a paragraph's text is spread over several runs. Characters outside a text
    // element, such as white space between tags, are ignored.
    if (in_text && !paragraphs.empty()) paragraphs.back() += t;
  }
  // Searches one paragraph at a time. As the runs are already joined, "原告：张三，住北京市。" matches
  // although 张三 is a bold run of its own.
  bool holds(const std::string& text) const {
    for (const auto& p : paragraphs)
      if (p.find(text) != std::string::npos) return true;
    return false;
  }
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// step it returns the empty record, and the caller's own checks then fail as well.
DocumentXml read_docx_xml(const fs::path& file) {
  auto bytes = std::make_shared<const std::string>(testsupport::read_file(file));
  auto zip = native_doc::ZipArchive::open(bytes);
  EXPECT_TRUE(zip) << (zip ? "" : zip.error());
  DocumentXml doc;
  if (!zip) return doc;
  EXPECT_TRUE(zip->has("[Content_Types].xml"));
  auto xml = zip->read("word/document.xml", 16 << 20);
  EXPECT_TRUE(xml) << (xml ? "" : xml.error().message);
  if (!xml) return doc;
  // The stream calls back into `doc`, which is therefore filled once feed returns.
  native_doc::XmlStream stream(doc);
  EXPECT_TRUE(stream.feed(*xml, true)) << stream.error();
  return doc;
}

// python-docx's own reading: paragraph texts, table cells, page and left margin in mm.
Json read_with_python_docx(const fs::path& root, const fs::path& file) {
  // In python-docx, `d.paragraphs` holds only the paragraphs of the body, not those in table
  // cells, so the cells are read separately, table by table and row by row. Sizes are rounded to
  // whole millimetres.
  return python_json(root,
                     "import sys, json, docx\n"
                     "d = docx.Document(sys.argv[1]); s = d.sections[0]\n"
                     "print(json.dumps({'paragraphs': [p.text for p in d.paragraphs], 'tables': len(d.tables),\n"
                     "  'cells': [c.text for t in d.tables for r in t.rows for c in r.cells],\n"
                     "  'page': [round(s.page_width.mm), round(s.page_height.mm)], 'left': round(s.left_margin.mm)}))",
                     {file.string()});
}

class ExportRig {
 public:
  // Reads `e`, so `e` has to stay declared before `cmd`: members are built in the order of
  // declaration. The lawyer profile in these settings supplies the signature lines that the tests
  // look for.
  ExportRig() : cmd(e.root(), e.db_path(), testsupport::ScriptedEngine::python(), drafting_settings("http://127.0.0.1:9/v1")) {
    // The project folder lies beside the data root, not in it. It is made canonical so that the
    // stored source_dir and the output paths are spelled alike.
    project = fs::canonical(e.root()).parent_path() / "project";
    fs::create_directories(project);
    // An UPDATE only, so case c1 must already exist in the EngineRoot.
    e.exec("UPDATE cases SET source_dir = '" + project.string() + "' WHERE id = 'c1'");
  }
  importtest::EngineRoot e;
  Commands cmd;
  fs::path project;
};

TEST(DocxExport, MarkdownBecomesACourtDocumentListedInTheCaseFolder) {
  ExportRig rig;
  // Directly inside the case's source_dir, which is the condition for the manifest entry checked
  // below.
  const fs::path out = rig.project / "起诉状.docx";
  auto r = rig.cmd.call("export_markdown_deliverable_docx", {{"caseId", "c1"}, {"docKind", "complaint"},
                                                             {"title", "民事起诉状"}, {"contentMarkdown", kMarkdown},
                                                             {"outputPath", out.string()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["output_path"], out.string());
  // The reported size is compared with the file on disk, so it has to be that of the finished
  // document.
  EXPECT_EQ((*r)["size_bytes"], fs::file_size(out));
  EXPECT_EQ((*r)["title"], "民事起诉状");
  EXPECT_EQ((*r)["doc_kind"], "complaint");
  EXPECT_EQ((*r)["tables"], 1);

  DocumentXml xml = read_docx_xml(out);
  // The last three texts come from the lawyer profile and not from the Markdown. List numbers are
  // expected as plain text in the paragraph.
  for (const char* text : {"民事起诉状", "原告：张三，住北京市。", "被告：李四，下落不明。", "诉讼请求", "1. 偿还借款本金",
                           "2. 承担诉讼费用", "借款合同", "此致", "华信律师事务所", "合伙人：王明", "执业证号：11101201"})
    EXPECT_TRUE(xml.holds(text)) << text;
  EXPECT_EQ(xml.tables, 1);
  EXPECT_GT(xml.runs, 10);
  // Every run has to name an East Asian font, including those of the table and the signature.
  EXPECT_EQ(xml.runs_without_east_asia, 0);
  EXPECT_GE(xml.bold_runs, 2);  // the title and 张三
  EXPECT_GE(xml.italic_runs, 1);

  Json py = read_with_python_docx(rig.e.root(), out);
  EXPECT_EQ(py["paragraphs"][0], "民事起诉状");  // the Markdown's own title is not repeated
  EXPECT_EQ(std::count(py["paragraphs"].begin(), py["paragraphs"].end(), Json("民事起诉状")), 1);
  // The engine's count is that of the body paragraphs, as python-docx lists them, without those in
  // table cells.
  EXPECT_EQ((*r)["paragraphs"], py["paragraphs"].size());
  EXPECT_EQ(py["tables"], 1);
  // A4 in millimetres.
  EXPECT_EQ(py["page"], Json::parse("[210, 297]"));
  EXPECT_EQ(py["left"], 28);

  // Listed beside it, so the candidate scan never imports it again.
  auto manifest = util::parse_json_strict(testsupport::read_file(rig.project / ".tessorin-manifest.json"));
  ASSERT_TRUE(manifest);
  // A SHA-256 digest written in hexadecimal has 64 characters. Only the length is checked, not the
  // value.
  EXPECT_EQ((*manifest)["exports"]["起诉状.docx"]["sha256"].get<std::string>().size(), 64u);
  // A leftover temporary file would sit in the lawyer's own folder beside the document.
  for (const auto& entry : fs::directory_iterator(rig.project))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

TEST(DocxExport, StoredDeliverableWithTableRowsAndNoCaseFolder) {
  ExportRig rig;
  // Both the Markdown and the rows are stored. The row's keys are sent out of order, and one of
  // them, 页数, is already a column heading.
  Json stored = DeliverableVault::save(
      rig.cmd, {{"case_id", "c1"}, {"doc_kind", "evidence_catalog"}, {"title", "证据目录"},
                {"content_markdown", std::string(kMarkdown) + "\n提交人：张三\n"},
                {"table_rows", {{{"purpose", "借款事实"}, {"name", "借款合同"}, {"no", 1}, {"页数", "1-3"}}}}});
  // Outside both the data root and the case's source_dir, so the export must not leave a manifest
  // here.
  const fs::path elsewhere = fs::canonical(rig.e.root()).parent_path() / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path out = elsewhere / "证据目录.docx";
  auto r = rig.cmd.call("export_deliverable_docx", {{"deliverableId", stored["id"]}, {"outputPath", out.string()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["doc_kind"], "evidence_catalog");
  EXPECT_EQ((*r)["title"], "证据目录");
  // One table from the Markdown and one built from table_rows.
  EXPECT_EQ((*r)["tables"], 2);
  Json py = read_with_python_docx(rig.e.root(), out);
  EXPECT_EQ(py["paragraphs"][0], "证据目录");
  // The first four cells are the Markdown table and the other eight the stored row. There `no`,
  // `name` and `purpose` come out as 序号, 证据名称 and 证明目的 in that fixed order, 页数 keeps its own name
  // as a further column, and the number 1 is written as text.
  EXPECT_EQ(py["cells"], Json::parse(R"(["序号", "证据名称", "1", "借款合同",
      "序号", "证据名称", "证明目的", "页数", "1", "借款合同", "借款事实", "1-3"])"));
  DocumentXml xml = read_docx_xml(out);
  // The title is 证据目录 this time, so the Markdown's heading 民事起诉状 differs from it and is kept in
  // the text.
  for (const char* text : {"民事起诉状", "原告：张三，住北京市。", "1. 偿还借款本金", "提交人：张三", "合伙人：王明"})
    EXPECT_TRUE(xml.holds(text)) << text;
  EXPECT_EQ(xml.tables, 2);
  EXPECT_EQ(xml.runs_without_east_asia, 0);
  EXPECT_FALSE(fs::exists(elsewhere / ".tessorin-manifest.json"));

  // Writing again replaces the file whole.
  auto again = rig.cmd.call("export_deliverable_docx", {{"deliverableId", stored["id"]}, {"outputPath", out.string()}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["size_bytes"], fs::file_size(out));
}

TEST(DocxExport, RefusedOutputsWriteNothing) {
  ExportRig rig;
  const std::string secret = (rig.e.root() / ".deepseek.secret.json").string();
  testsupport::TempDir tmp;
  // The one file that belongs in the folder; the count of entries at the end relies on it.
  tmp.write("keep.txt", "x");
  // Inserted directly, so dlv_1 exists and the cases that use it are refused for their output path
  // alone.
  rig.e.exec("INSERT INTO case_deliverables (id, case_id, doc_kind, title) VALUES ('dlv_1', 'c1', 'complaint', 't')");
  struct Case { std::string deliverable, output, want; };
  const std::string prefix = "导出法院标准 Word 文档失败: deliverable-export-docx: ";
  // Each `want` is matched as the start of the message, because some go on with details such as
  // the folder's path. The "-wal" name is SQLite's write-ahead log, which belongs to the database
  // and is refused like it.
  const Case cases[] = {
      {"dlv_none", (tmp / "a.docx").string(), prefix + "deliverable 'dlv_none' does not exist"},
      {"dlv_1", "relative/a.docx", prefix + "the output path must be an absolute path"},
      {"dlv_1", rig.e.db_path().string(), prefix + "the output path is the vault database"},
      {"dlv_1", rig.e.db_path().string() + "-wal", prefix + "the output path is the vault database"},
      {"dlv_1", secret, prefix + "the output path is a settings file of the data root"},
      {"dlv_1", tmp.path().string(), prefix + "the output path names a folder"},
      {"dlv_1", (tmp / "missing" / "a.docx").string(), prefix + "the folder"},
  };
  for (const auto& c : cases) {
    auto got = text_of(rig.cmd.call("export_deliverable_docx", {{"deliverableId", c.deliverable}, {"outputPath", c.output}}));
    EXPECT_TRUE(got.starts_with(c.want)) << c.output << ": " << got;
  }
  EXPECT_FALSE(fs::exists(secret));
  EXPECT_FALSE(fs::exists(tmp / "a.docx"));
  EXPECT_FALSE(fs::exists(tmp / "missing"));
  // Only keep.txt is left, so no document and no temporary file was written under any name.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(rig.e.count("SELECT COUNT(*) FROM cases"), 1);  // the vault still opens and reads
}

// A form feed or a vertical tab in the text, the title, a table cell or the
// signature stopped the export ("All strings must be XML compatible"), and a
// 10 MB paragraph gave a file the engine's own reader refused ("huge text
// node"), so restoring its tokens failed.
TEST(DocxExport, ControlCharactersAndATenMegabyteParagraphExportAndReadBack) {
  importtest::EngineRoot e;
  state::VlmSettings settings = drafting_settings("http://127.0.0.1:9/v1");
  // Set before the Commands object is built from these settings. The vertical tab has to vanish
  // from the signature line, which is then expected as 合伙人：王明.
  settings.lawyer_profile.lawyer_name = "王\v明";
  Commands cmd(e.root(), e.db_path(), testsupport::ScriptedEngine::python(), settings);
  // Links the token to 张三, so that the restore step below has one replacement to make.
  e.exec("INSERT INTO case_redaction_entries (id, case_id, category, original_text, token) "
         "VALUES ('red_1', 'c1', 'person', '张三', '[人物_AB3C]')");
  testsupport::TempDir out;
  std::string big;
  for (int i = 0; i < 3'500'000; ++i) big += "证";  // 10.5 MB of UTF-8
  // Puts a control character into a paragraph, a header cell and two body cells. The token stands
  // at the end of the huge paragraph, so restoring it means reading that paragraph through to its
  // last character.
  const std::string markdown = "form\ffeed 段落\n\n| 甲\v | 乙 |\n|---|---|\n| 1\x01 | 2\x1f |\n\n" + big + "[人物_AB3C]\n";
  auto r = cmd.call("export_markdown_deliverable_docx", {{"caseId", "c1"}, {"docKind", "complaint"},
                                                         {"title", "起诉\v状"}, {"contentMarkdown", markdown},
                                                         {"outputPath", (out / "a.docx").string()}});
  ASSERT_TRUE(r) << r.error();
  // Reads the exported file back through the engine and writes a second one, so a.docx stays as it
  // was for the comparison.
  auto restored = cmd.call("restore_redacted_file", {{"caseId", "c1"}, {"inputPath", (out / "a.docx").string()},
                                                     {"outputPath", (out / "b.docx").string()}});
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ((*restored)["exact_replacements"], 1);

  // Prints only the length and the last 12 characters of the longest paragraph, which keeps
  // megabytes of text out of the output. `is not` leaves out that one object and not others with
  // equal text.
  const std::string read = R"(import sys, json, docx
out = {}
for name in sys.argv[1:]:
    d = docx.Document(name)
    paras = [p.text for p in d.paragraphs]
    long = max(paras, key=len)
    out[name] = {"short": [p for p in paras if p is not long], "long": [len(long), long[-12:]],
                 "cells": [c.text for t in d.tables for r in t.rows for c in r.cells]}
print(json.dumps(out, ensure_ascii=False)))";
  Json got = python_json(e.root(), read, {(out / "a.docx").string(), (out / "b.docx").string()});
  const Json a = got[(out / "a.docx").string()], b = got[(out / "b.docx").string()];
  EXPECT_EQ(a["short"][0], "起诉状");
  EXPECT_NE(std::find(a["short"].begin(), a["short"].end(), Json("formfeed 段落")), a["short"].end()) << a["short"];
  EXPECT_NE(std::find(a["short"].begin(), a["short"].end(), Json("合伙人：王明")), a["short"].end()) << a["short"];
  EXPECT_EQ(a["cells"], Json::parse(R"(["甲", "乙", "1", "2"])"));
  // The token has 9 characters, so the last 12 are three 证 and the token.
  EXPECT_EQ(a["long"], Json::array({3'500'000 + 9, "证证证[人物_AB3C]"})) << "no text dropped";
  // 张三 takes the place of the 9 characters with 2, so the last 12 are now ten 证 and the name.
  EXPECT_EQ(b["long"], Json::array({3'500'000 + 2, "证证证证证证证证证证张三"}));
  // Restoring changes nothing outside the paragraph that held the token.
  EXPECT_EQ(b["short"], a["short"]);
}

}  // namespace
