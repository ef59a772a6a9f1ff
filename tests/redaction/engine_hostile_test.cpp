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

// A manual person rule of case c1.
Json person_rule(const std::string& text, Json aliases) {
  return call("upsert_redaction_entry", {{"caseId", "c1"}, {"category", "person"}, {"originalText", text},
                                         {"aliases", std::move(aliases)}, {"enabled", true}});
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
  auto export_call = [&](const std::string& mode, const std::string& name) {
    return call("export_redacted_bundle", {{"req", {{"case_id", "c1"}, {"mode", mode},
                                                    {"output_path", (out / name).string()}, {"include_summary", true}}}});
  };
  auto run = testsupport::run_headless(r.root(), {
      person_rule("John Smith", {"Smith"}), person_rule("张三丰", Json::array()),
      call("scan_case_redaction", {{"caseId", "c1"}}),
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

// Rules for "张三丰" and "Smith", and numbers the scan finds, each written
// with an invisible character or a combining mark inside, or in full width:
// all stayed in the clear in every mode with residual_warnings [] (only
// category Cf was ignored), and the scan proposed "ang@example.com" of
// "zh\u200bang@example.com". Each line must go out as its label and one
// token, and come back as the rule's text (a found number as written).
TEST(RedactionHostile, InvisibleCharactersMarksAndFullWidthFormsNoLongerKeepTextInTheClear) {
  struct Line {
    std::string label, written, rule;  // rule: the original of the rule that covers it
    bool person;
  };
  const std::vector<Line> lines = {
      {"甲", "张\u034f三丰", "张三丰", true},
      {"乙", "张\ufe0f三丰", "张三丰", true},
      {"丙", "张\U000e0100三丰", "张三丰", true},
      {"丁", "张\u3164三丰", "张三丰", true},
      {"戊", "Smi\u17b4th", "Smith", true},
      {"己", "Smi\u0332th", "Smith", true},
      {"证一", "44030519851201\u034f1237", "44030519851201\u034f1237", false},
      {"证二", "３２０１０６１９９２０８１５００２４", "３２０１０６１９９２０８１５００２４", false},
      {"电一", "１３９１２３４５６７８", "１３９１２３４５６７８", false},
      {"电二", "137\u200b8765\u20604321", "137\u200b8765\u20604321", false},
      {"邮一", "ｌｉ．ｓｉ＠ｅｘａｍｐｌｅ．ｃｏｍ", "ｌｉ．ｓｉ＠ｅｘａｍｐｌｅ．ｃｏｍ", false},
      {"邮二", "zh\u200bang@example.com", "zh\u200bang@example.com", false},
  };
  const std::vector<std::string> invisible = {"\u034f", "\ufe0f", "\U000e0100", "\u3164", "\u17b4", "\u0332",
                                              "\u200b", "\u2060"};
  CaseRoot r;
  testsupport::TempDir out;
  r.exec("INSERT INTO documents (id, case_id, doc_title, created_at) VALUES ('d6', 'c1', '附件', '2024-01-01 00:00:03')");
  r.exec("INSERT INTO pages (id, case_id, doc_id, seq_page_num) VALUES ('p6', 'c1', 'd6', 1)");
  std::string evidence;
  for (const auto& l : lines) evidence += l.label + "：" + l.written + "。\n";
  r.block("b9", "d6", "p6", 0, evidence);
  std::vector<Json> input = {person_rule("张三丰", Json::array()), person_rule("Smith", Json::array()),
                             call("scan_case_redaction", {{"caseId", "c1"}})};
  const std::vector<std::string> modes = {"single_md", "all", "map", "person"};
  auto file_of = [&](const std::string& mode) { return out / (mode + (mode == "single_md" ? ".md" : ".zip")); };
  for (const auto& mode : modes) {
    input.push_back(call("export_redacted_bundle", {{"req", {{"case_id", "c1"}, {"mode", mode},
                                                            {"output_path", file_of(mode).string()}}}}));
  }
  input.push_back(call("restore_redacted_file", {{"caseId", "c1"}, {"inputPath", file_of("single_md").string()},
                                                 {"outputPath", (out / "restored.md").string()}}));
  auto run = testsupport::run_headless(r.root(), input);
  ok_answer(run, "scan_case_redaction");
  EXPECT_EQ(r.count("SELECT hit_count FROM case_redaction_entries WHERE original_text = '张三丰'"), 4);
  EXPECT_EQ(r.count("SELECT hit_count FROM case_redaction_entries WHERE original_text = 'Smith'"), 2);
  EXPECT_EQ(r.count("SELECT COUNT(*) FROM case_redaction_entries WHERE original_text LIKE '张%三丰' "
                    "OR original_text LIKE 'Smi%th'"), 2)
      << "a variant of a rule's text is no new rule";

  for (std::size_t i = 0; i < modes.size(); ++i) {
    ok_answer(run, "export_redacted_bundle", i);
    const std::string text = modes[i] == "single_md" ? read_file(file_of(modes[i])) : zip_text(file_of(modes[i]));
    for (const auto& l : lines) {
      const bool applied = modes[i] != "person" || l.person;
      const std::string want = l.label + "：" + (applied ? r.token_of(l.rule) : l.written) + "。";
      EXPECT_NE(text.find(want), std::string::npos) << modes[i] << ": " << l.label << " should be " << want;
    }
    if (modes[i] == "person") continue;
    for (const auto& ch : invisible) EXPECT_EQ(text.find(ch), std::string::npos) << modes[i] << " keeps " << ch;
  }

  ok_answer(run, "restore_redacted_file");
  const std::string back = read_file(out / "restored.md");
  for (const auto& l : lines) {
    EXPECT_NE(back.find(l.label + "：" + l.rule + "。"), std::string::npos) << l.label << " comes back as " << l.rule;
  }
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
