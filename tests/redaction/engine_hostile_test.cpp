// The real engine through the headless program against hostile evidence:
// names written with invisible characters, in other widths and cases, and a
// Word file that unpacks to far more than it weighs.
#include <gtest/gtest.h>

#include <map>

#include "redaction/redaction_fixture.h"

namespace {

using namespace redactiontest;

// Each variant as it stands in the evidence; none may leave in an export.
const std::vector<std::string> kVariants = {"Jo\u200bhn Smith", "Smi\u00adth", "SMITH", "Smith_2024", "smith2024",
                                            "张\u200b三丰", "张\u2060三丰", "ＳＭＩＴＨ"};

std::string zip_text(const fs::path& zip) {
  return run_python(R"(
import zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    print("\n".join(n + "\n" + z.read(n).decode("utf-8") for n in z.namelist()))
)", {zip.string()});
}

// Evidence holding "Jo\u200bhn Smith", "Smi\u00adth", "张\u200b三丰" ... with
// rules for "John Smith" (alias "Smith") and "张三丰": every export mode kept
// them all, its residual warnings were [] and its summary said 未发现残留.
TEST(RedactionHostile, NameVariantsAreRedactedInEveryModeAndRestoreToTheRulesOwnText) {
  CaseRoot r;
  testsupport::TempDir out;
  r.exec("INSERT INTO documents (id, case_id, doc_title, created_at) VALUES "
         "('d5', 'c1', 'ＳＭＩＴＨ合同', '2024-01-01 00:00:03')");
  r.exec("INSERT INTO pages (id, case_id, doc_id, seq_page_num) VALUES ('p5', 'c1', 'd5', 1)");
  std::string evidence = "签约方：";
  for (const auto& v : kVariants) evidence += v + "；";
  r.block("b7", "d5", "p5", 0, evidence + "Blacksmith 与 Smithson 不是。");
  r.block("b8", "d5", "p5", 1, "另见 张 三 丰 的签名。");
  auto rule = [](const std::string& text, Json aliases) {
    return call("upsert_redaction_entry", {{"caseId", "c1"}, {"category", "person"}, {"originalText", text},
                                           {"aliases", std::move(aliases)}, {"enabled", true}});
  };
  auto export_call = [&](const std::string& mode, const std::string& name) {
    return call("export_redacted_bundle", {{"req", {{"case_id", "c1"}, {"mode", mode},
                                                    {"output_path", (out / name).string()}, {"include_summary", true}}}});
  };
  auto run = testsupport::run_headless(r.root(), {
      rule("John Smith", {"Smith"}), rule("张三丰", Json::array()), call("scan_case_redaction", {{"caseId", "c1"}}),
      export_call("single_md", "all.md"), export_call("all", "all.zip"), export_call("person", "person.zip"),
      export_call("map", "map.zip"),
      call("restore_redacted_file", {{"caseId", "c1"}, {"inputPath", (out / "all.md").string()},
                                     {"outputPath", (out / "restored.md").string()}}),
  });
  const std::string smith = r.token_of("John Smith"), zhang = r.token_of("张三丰");
  EXPECT_EQ(r.count("SELECT hit_count FROM case_redaction_entries WHERE original_text = 'John Smith'"), 6)
      << "the scan counts the variants";
  EXPECT_EQ(r.count("SELECT hit_count FROM case_redaction_entries WHERE original_text = '张三丰'"), 2);
  EXPECT_EQ(r.count("SELECT COUNT(*) FROM case_redaction_entries WHERE original_text IN ('SMITH', 'Smith')"), 0)
      << "a variant of a rule's text is no new rule";

  const std::map<std::string, std::string> exports = {{"single_md", read_file(out / "all.md")},
                                                      {"all", zip_text(out / "all.zip")},
                                                      {"person", zip_text(out / "person.zip")},
                                                      {"map", zip_text(out / "map.zip")}};
  for (const auto& [mode, text] : exports) {
    for (const auto& v : kVariants) EXPECT_EQ(text.find(v), std::string::npos) << mode << " keeps " << v;
    EXPECT_EQ(text.find("\u200b"), std::string::npos) << mode << ": the invisible characters went with the names";
    EXPECT_NE(text.find(smith + "_2024"), std::string::npos) << mode;
    EXPECT_NE(text.find(smith + "合同"), std::string::npos) << mode << ": the title too";
    EXPECT_NE(text.find("Blacksmith 与 Smithson"), std::string::npos) << mode << ": a letter touching is another word";
  }
  for (std::size_t i = 0; i < 4; ++i) {
    const Json answer = ok_answer(run, "export_redacted_bundle", i);
    EXPECT_NE(std::find(answer["residual_warnings"].begin(), answer["residual_warnings"].end(),
                        Json("文档 003《" + smith + "合同》: 仍含有 " + zhang + " 的原文变体")),
              answer["residual_warnings"].end())
        << "the residual check sees 张 三 丰: " << answer["residual_warnings"];
  }
  EXPECT_EQ(exports.at("single_md").find("未发现残留"), std::string::npos);

  const Json restored = ok_answer(run, "restore_redacted_file");
  EXPECT_EQ(restored["unresolved_tokens"], Json::array());
  const std::string back = read_file(out / "restored.md");
  EXPECT_NE(back.find("签约方：John Smith；John Smith；John Smith；John Smith_2024；John Smith2024；张三丰；张三丰；John Smith；"),
            std::string::npos)
      << "each variant comes back as its rule's own text: " << back;
}

// A 648 KB Word file whose document.xml unpacks to 600 MB took 1.9 GB and
// 74 s to restore: only its packed size was bounded.
TEST(RedactionHostile, WordFileUnpackingPast256MiBIsRefusedAndNothingIsWritten) {
  CaseRoot r;
  testsupport::TempDir out;
  const fs::path bomb = out / "bomb.docx";
  // A real Word file whose body is 600 paragraphs of 1 MB each.
  run_python(R"(
import io, zipfile, docx
small = io.BytesIO()
docx.Document().save(small)
with zipfile.ZipFile(small) as src, zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for name in src.namelist():
        if name != "word/document.xml":
            z.writestr(name, src.read(name))
    head = src.read("word/document.xml").split(b"<w:body>")[0] + b"<w:body>"
    with z.open("word/document.xml", "w") as f:
        f.write(head)
        line = b"<w:p><w:r><w:t>" + b"A" * (1 << 20) + b"</w:t></w:r></w:p>"
        for _ in range(600):
            f.write(line)
        f.write(b"</w:body></w:document>")
)", {bomb.string()});
  ASSERT_LT(fs::file_size(bomb), 4u << 20);
  auto run = testsupport::run_headless(r.root(), {
      call("restore_redacted_file", {{"caseId", "c1"}, {"inputPath", bomb.string()},
                                     {"outputPath", (out / "restored.docx").string()}}),
  });
  const auto answers = run.answers("restore_redacted_file");
  ASSERT_EQ(answers.size(), 1u) << run.stdout_text << run.stderr_text;
  EXPECT_EQ(answers[0]["ok"], false);
  EXPECT_EQ(answers[0]["answer"], "文件还原失败: redact-restore-file: Word 文件解压后超过 256 MiB 上限，已停止还原");
  EXPECT_FALSE(fs::exists(out / "restored.docx"));
  for (const auto& e : fs::directory_iterator(out.path())) EXPECT_EQ(e.path().filename(), "bomb.docx");
}

}  // namespace
