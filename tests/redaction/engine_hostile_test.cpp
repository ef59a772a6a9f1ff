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

// A one-page document of case c1 (page "p" + id), listed after the
// fixture's two when `second` is 3 or more.
void add_document(const CaseRoot& r, const std::string& id, const std::string& title, int second) {
  r.exec("INSERT INTO documents (id, case_id, doc_title, created_at) VALUES ('" + id + "', 'c1', '" + title +
         "', '2024-01-01 00:00:0" + std::to_string(second) + "')");
  r.exec("INSERT INTO pages (id, case_id, doc_id, seq_page_num) VALUES ('p" + id + "', 'c1', '" + id + "', 1)");
}

// Where an export in `mode` goes in `out`.
fs::path export_file(const testsupport::TempDir& out, const std::string& mode) {
  return out / (mode + (mode == "single_md" ? ".md" : ".zip"));
}

// An export of case c1 in `mode` to `file`, with its summary.
Json export_to(const fs::path& file, const std::string& mode) {
  return call("export_redacted_bundle", {{"req", {{"case_id", "c1"}, {"mode", mode},
                                                  {"output_path", file.string()}, {"include_summary", true}}}});
}

// Evidence with a line for each entry: its label, "：", its text as written and "。".
template <class Line>
std::string labelled_lines(const std::vector<Line>& lines) {
  std::string out;
  for (const auto& l : lines) out += l.label + "：" + l.written + "。\n";
  return out;
}

// The text of an export: the Markdown file, or every entry of the ZIP.
std::string export_text(const fs::path& file) {
  return file.extension() == ".md" ? read_file(file) : zip_text(file);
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
  add_document(r, "d6", "附件", 3);
  r.block("b9", "d6", "pd6", 0, labelled_lines(lines));
  std::vector<Json> input = {person_rule("张三丰", Json::array()), person_rule("Smith", Json::array()),
                             call("scan_case_redaction", {{"caseId", "c1"}})};
  const std::vector<std::string> modes = {"single_md", "all", "map", "person"};
  for (const auto& mode : modes) {
    input.push_back(call("export_redacted_bundle", {{"req", {{"case_id", "c1"}, {"mode", mode},
                                                            {"output_path", export_file(out, mode).string()}}}}));
  }
  input.push_back(call("restore_redacted_file", {{"caseId", "c1"}, {"inputPath", export_file(out, "single_md").string()},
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
    const std::string text = export_text(export_file(out, modes[i]));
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

// Rules for バイデン, ﾊﾟｽﾎﾟｰﾄ, 김성수 and 김영희 (the last written as
// conjoining jamo) and evidence in the other spellings: half-width kana
// with U+FF9E/FF9F, voiced marks as characters of their own, jamo for
// syllables and syllables for jamo. All stayed in the clear in "all",
// "single_md" and "map", with residual_warnings [].
TEST(RedactionHostile, HalfWidthKanaVoicedMarksAndConjoiningJamoNoLongerStayInTheClear) {
  const std::string kim_jamo = "\u1100\u1175\u11b7\u1109\u1165\u11bc\u1109\u116e";
  const std::string younghee_jamo = "\u1100\u1175\u11b7\u110b\u1167\u11bc\u1112\u1174";
  struct Line {
    std::string label, written, rule;
  };
  const std::vector<Line> lines = {
      {"一", "ﾊﾞｲﾃﾞﾝ", "バイデン"},
      {"二", "ハ\u3099イテ\u3099ン", "バイデン"},
      {"三", "パスポート", "ﾊﾟｽﾎﾟｰﾄ"},
      {"四", kim_jamo, "김성수"},
      {"五", "김영희", younghee_jamo},
  };
  CaseRoot r;
  testsupport::TempDir out;
  add_document(r, "d7", "面談記録", 3);
  r.block("b10", "d7", "pd7", 0, labelled_lines(lines));
  r.block("b11", "d7", "pd7", 1, "另见 ﾊﾞ ｲ ﾃﾞ ﾝ 的签名。");
  const std::vector<std::string> modes = {"all", "single_md", "map"};
  std::vector<Json> input = {person_rule("バイデン", Json::array()), person_rule("김성수", Json::array()),
                             person_rule(younghee_jamo, Json::array()),
                             call("upsert_redaction_entry", {{"caseId", "c1"}, {"category", "custom"},
                                                             {"originalText", "ﾊﾟｽﾎﾟｰﾄ"}, {"aliases", Json::array()},
                                                             {"enabled", true}})};
  for (const auto& mode : modes) input.push_back(export_to(export_file(out, mode), mode));
  input.push_back(call("restore_redacted_file", {{"caseId", "c1"}, {"inputPath", export_file(out, "single_md").string()},
                                                 {"outputPath", (out / "restored.md").string()}}));
  auto run = testsupport::run_headless(r.root(), input);

  const std::string biden = r.token_of("バイデン");
  for (std::size_t i = 0; i < modes.size(); ++i) {
    const Json answer = ok_answer(run, "export_redacted_bundle", i);
    const std::string text = export_text(export_file(out, modes[i]));
    for (const auto& l : lines) {
      const std::string want = l.label + "：" + r.token_of(l.rule) + "。";
      EXPECT_NE(text.find(want), std::string::npos) << modes[i] << ": " << l.label << " should be " << want;
    }
    EXPECT_NE(std::find(answer["residual_warnings"].begin(), answer["residual_warnings"].end(),
                        Json("文档 003《面談記録》: 仍含有 " + biden + " 的原文变体")),
              answer["residual_warnings"].end())
        << modes[i] << ": the residual check sees ﾊﾞ ｲ ﾃﾞ ﾝ: " << answer["residual_warnings"];
  }

  ok_answer(run, "restore_redacted_file");
  const std::string back = read_file(out / "restored.md");
  for (const auto& l : lines) {
    EXPECT_NE(back.find(l.label + "：" + l.rule + "。"), std::string::npos) << l.label << " comes back as " << l.rule;
  }
}

// The scan proposes 110101199003071233 and its rule is active, yet the same
// number written in groups (blanks, hyphens, full width with U+3000) stayed
// in the clear after an export, and with the rule off the residual check
// did not see it either.
TEST(RedactionHostile, IdentityNumberWrittenInGroupsNoLongerStaysInTheClear) {
  const std::vector<std::string> grouped = {"110101 19900307 1233", "110101-19900307-1233",
                                            "１１０１０１\u3000１９９００３０７\u3000１２３３"};
  CaseRoot r;
  testsupport::TempDir out;
  // The number whole in one document, in groups alone in the next.
  add_document(r, "d8", "身份材料", 3);
  add_document(r, "d9", "复印件", 4);
  r.block("b12", "d8", "pd8", 0, "身份证号：110101199003071233。");
  std::string copies = "复印件：";
  for (const auto& g : grouped) copies += g + "；";
  r.block("b13", "d9", "pd9", 0, copies);
  const std::vector<std::string> modes = {"all", "single_md", "map"};
  std::vector<Json> input = {call("scan_case_redaction", {{"caseId", "c1"}})};
  for (const auto& mode : modes) input.push_back(export_to(export_file(out, mode), mode));
  input.push_back(call("restore_redacted_file", {{"caseId", "c1"}, {"inputPath", export_file(out, "single_md").string()},
                                                 {"outputPath", (out / "restored.md").string()}}));
  input.push_back(call("toggle_all_redaction_entries", {{"caseId", "c1"}, {"enabled", false}, {"category", "id_number"}}));
  input.push_back(export_to(out / "off.zip", "all"));
  auto run = testsupport::run_headless(r.root(), input);

  ok_answer(run, "scan_case_redaction");
  const std::string token = r.token_of("110101199003071233");
  EXPECT_EQ(r.count("SELECT COUNT(*) FROM case_redaction_entries WHERE original_text LIKE '%1233%'"), 1)
      << "a grouped form of a rule's number is no new rule";
  EXPECT_EQ(r.count("SELECT hit_count FROM case_redaction_entries WHERE original_text = '110101199003071233'"), 4);
  for (std::size_t i = 0; i < modes.size(); ++i) {
    const Json answer = ok_answer(run, "export_redacted_bundle", i);
    const std::string text = export_text(export_file(out, modes[i]));
    EXPECT_NE(text.find("复印件：" + token + "；" + token + "；" + token + "；"), std::string::npos)
        << modes[i] << ": each grouped form with its separators goes out as the token";
    for (const auto& g : grouped) EXPECT_EQ(text.find(g), std::string::npos) << modes[i] << " keeps " << g;
    for (const auto& w : answer["residual_warnings"]) {
      EXPECT_EQ(w.get<std::string>().find("证件号"), std::string::npos) << modes[i] << ": " << w;
    }
  }
  ok_answer(run, "restore_redacted_file");
  EXPECT_NE(read_file(out / "restored.md").find("复印件：110101199003071233；110101199003071233；110101199003071233；"),
            std::string::npos);

  const Json off = ok_answer(run, "export_redacted_bundle", modes.size());
  EXPECT_NE(zip_text(out / "off.zip").find(copies), std::string::npos) << "the rule is off";
  EXPECT_NE(std::find(off["residual_warnings"].begin(), off["residual_warnings"].end(),
                      Json("文档 004《复印件》: 仍检测到未脱敏的证件号")),
            off["residual_warnings"].end())
      << off["residual_warnings"];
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
