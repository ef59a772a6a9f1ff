// The real engine through the headless program: scan, export, backup and
// restore on a small case.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

#include "redaction/redaction_fixture.h"

namespace {

using namespace redactiontest;

const Json kCase = {{"caseId", "c1"}};

// The export command takes its arguments inside a "req" object with snake_case keys, while the
// other commands here take camelCase keys at the top level. A ZIP export gets the entry
// 00_脱敏导出摘要.md when summary is true.
Json export_req(const std::string& mode, const fs::path& out, bool summary = true) {
  return {{"req", {{"case_id", "c1"}, {"mode", mode}, {"output_path", out.string()}, {"include_summary", summary}}}};
}

// name -> content of every entry of a ZIP archive.
std::map<std::string, std::string> zip_entries(const fs::path& zip) {
  // Python's own zipfile module opens the archive, so the check does not lean on the code that
  // wrote it. An entry that is not UTF-8 makes the script raise. Two entries of the same name
  // would collapse into one key, so the size of the map counts distinct names.
  auto listed = util::parse_json_strict(run_python(R"(
import json, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    print(json.dumps({n: z.read(n).decode("utf-8") for n in z.namelist()}, ensure_ascii=False))
)", {zip.string()}));
  EXPECT_TRUE(listed) << listed.error();
  std::map<std::string, std::string> out;
  // After a failed parse the expectation above has recorded the error and the map stays empty, so
  // the caller runs on to its own checks.
  if (listed)
    for (const auto& [k, v] : listed->items()) out[k] = v;
  return out;
}

TEST(RedactionEngine, ScanMakesRulesOnceKeepsTokensAndRespectsTheEntityScope) {
  CaseRoot r;
  // Held back as pending in an automatic document, admitted in an approved one.
  r.exec("INSERT INTO documents (id, case_id, doc_title, pending_entity_preview, entity_scope_status) VALUES "
         "('d3', 'c1', '旁证', '[\"李四\"]', 'auto'), ('d4', 'c1', '补充', '[\"赵六\"]', 'approved')");
  r.block("b4", "d3", "", 0, "被告：李四");
  r.block("b5", "d4", "", 0, "第三人：赵六");
  // A name the lawyer excluded.
  r.exec("INSERT INTO entities_persons (id, case_id, name, person_role) VALUES ('per3', 'c1', '钱七', 'excluded')");
  // Index 1, because b5 already holds index 0 in d4.
  r.block("b6", "d4", "", 1, "证人：钱七");

  auto first = testsupport::run_headless(r.root(), {call("scan_case_redaction", kCase)});
  Json scan = ok_answer(first, "scan_case_redaction");
  // Five is b1 and b2 of d1, b4 of d3, and b5 and b6 of d4. The pending document is read like the
  // others; just its pending name is withheld.
  EXPECT_EQ(scan["scanned_blocks"], 5) << "the excluded document's block is not read";
  // One rule per original, however often it occurs: 张三 stands in both b1 and b2 but is listed
  // once.
  const std::map<std::string, std::string> want = {
      {"张三", "person"}, {"北京某某科技有限公司", "org"}, {"110101199003074573", "id_number"},
      {"13812345678", "phone"}, {"（2023）京0105民初1234号", "case_number"}, {"北京市朝阳区人民法院", "authority"},
      {"赵六", "person"}};
  std::map<std::string, std::string> got;
  std::map<std::string, std::string> tokens;
  {
    // The inner scope closes this connection before the next headless run opens the same database.
    auto c = db::open_conn(r.db_path());
    auto st = c->query("SELECT original_text, category, token, source, enabled FROM case_redaction_entries");
    while (*st->step()) {
      got[st->get<std::string>(0)] = st->get<std::string>(1);
      // Kept to prove after the second scan that no token moved.
      tokens[st->get<std::string>(0)] = st->get<std::string>(2);
      EXPECT_EQ(st->get<std::string>(3), "auto");
    }
  }
  EXPECT_EQ(got, want) << "no rule for 王五 or 13900001111 (excluded document), 李四 (pending) or 钱七 (excluded name)";
  EXPECT_EQ(scan["added"], want.size());
  EXPECT_EQ(scan["total_entries"], want.size());
  // One hit in b1 and one in b2. The title of d1 also contains 张三 but does not count as a hit.
  EXPECT_EQ(r.count("SELECT hit_count FROM case_redaction_entries WHERE original_text = '张三'"), 2);
  // Here the excluded b3 counts as well, so the figure is one higher than scanned_blocks.
  EXPECT_EQ(r.count("SELECT redaction_scanned_blocks FROM cases WHERE id = 'c1'"), 6) << "every block of the case";
  EXPECT_NE(r.text("SELECT redaction_scanned_at FROM cases WHERE id = 'c1'"), "<no row>");

  // The lawyer switches a rule off and adds one of her own; a second scan
  // adds nothing and changes neither.
  const std::string zhang_id = r.text("SELECT id FROM case_redaction_entries WHERE original_text = '张三'");
  // The toggle and the new rule come before the scan in the same run, so the scan has to cope with
  // both.
  auto second = testsupport::run_headless(r.root(), {
      call("toggle_redaction_entry", {{"id", zhang_id}, {"enabled", false}}),
      call("upsert_redaction_entry", {{"caseId", "c1"}, {"category", "person"}, {"originalText", "原告"},
                                      {"aliases", Json::array()}, {"enabled", true}}),
      call("scan_case_redaction", kCase),
  });
  Json again = ok_answer(second, "scan_case_redaction");
  EXPECT_EQ(again["added"], 0);
  // Switching 张三 off does not make it an updated rule: its hit count is still 2, so nothing about
  // it changes in the scan.
  EXPECT_EQ(again["updated"], 1) << "the manual rule got its hit count";
  EXPECT_EQ(again["total_entries"], want.size() + 1);
  // Eight rules in total less the one switched off gives seven, which happens to be want.size()
  // again.
  EXPECT_EQ(again["enabled_entries"], want.size());
  // Tokens must stay stable: restoring looks a token up in this table, so a new token for an old
  // original would leave earlier exports unrestorable.
  for (const auto& [original, token] : tokens) EXPECT_EQ(r.token_of(original), token) << original;
  EXPECT_EQ(r.count("SELECT enabled FROM case_redaction_entries WHERE original_text = '张三'"), 0);
  // 原告 occurs once, at the start of b1.
  EXPECT_EQ(r.count("SELECT hit_count FROM case_redaction_entries WHERE original_text = '原告'"), 1);
  EXPECT_EQ(r.text("SELECT source FROM case_redaction_entries WHERE original_text = '原告'"), "manual");

  // Reads the answer directly, because ok_answer would report the expected refusal as a failure.
  auto unknown = testsupport::run_headless(r.root(), {call("scan_case_redaction", {{"caseId", "nope"}})});
  EXPECT_EQ(unknown.answers("scan_case_redaction")[0]["answer"], "敏感词扫描失败: redact-scan: 案件不存在: nope");
}

TEST(RedactionEngine, ExportsHoldNoEnabledOriginalAndWarnOfWhatIsLeft) {
  CaseRoot r;
  testsupport::TempDir out;
  // This folder becomes the case's source_dir while its parent stays unconnected to the case,
  // which lets the manifest be tested both ways.
  const fs::path project = out / "project";
  fs::create_directories(project);
  r.exec("UPDATE cases SET source_dir = '" + project.string() + "' WHERE id = 'c1'");
  // The scan must come first, since the exports replace just what has a rule by then.
  auto run = testsupport::run_headless(r.root(), {
      call("scan_case_redaction", kCase),
      call("export_redacted_bundle", export_req("single_md", out / "all.md")),
      call("export_redacted_bundle", export_req("all", project / "bundle.zip")),
      call("export_redacted_bundle", export_req("map", out / "map.zip", false)),
      call("export_redacted_bundle", export_req("person", out / "person.zip", false)),
  });
  // The originals that d1 yields. 王五 and 13900001111 are missing on purpose: d2 is excluded, so no
  // rule covers them and the export still holds them.
  const std::vector<std::string> originals = {"张三", "北京某某科技有限公司", "110101199003074573", "13812345678",
                                              "（2023）京0105民初1234号", "北京市朝阳区人民法院"};
  Json md = ok_answer(run, "export_redacted_bundle", 0);
  const std::string text = read_file(out / "all.md");
  for (const auto& o : originals) EXPECT_EQ(text.find(o), std::string::npos) << o << "\n" << text;
  // Tokens are looked up in the database because the test cannot know them beforehand.
  EXPECT_NE(text.find(r.token_of("张三") + "起诉状"), std::string::npos) << "the title is redacted";
  // Bracketed like a token but part of the source text, so it has to pass through unchanged.
  EXPECT_NE(text.find("[附件1]"), std::string::npos);
  // Excluding d2 from the entity scope does not keep it out of the export: two documents, with 2 +
  // 1 pages.
  EXPECT_EQ(md["docs_exported"], 2);
  EXPECT_EQ(md["pages_exported"], 3);
  // One replacement in the title of d1, four in b1 (name, company, identity number, phone) and
  // three in b2 (case number, name, court).
  EXPECT_EQ(md["total_replacements"], 8);
  EXPECT_EQ(md["size_bytes"], text.size());
  // The phone number in b3 has no rule, yet its shape is still recognised after the replacements,
  // hence the warning.
  EXPECT_EQ(md["residual_warnings"], Json({"文档 002《参考资料》: 仍检测到未脱敏的电话"}))
      << "王五 is known only from the excluded document";

  auto bundle = zip_entries(project / "bundle.zip");
  // Two documents and the summary. Asserted first, since the loop below would pass on an empty
  // archive.
  ASSERT_EQ(bundle.size(), 3u);
  EXPECT_TRUE(bundle.contains("001_" + r.token_of("张三") + "起诉状.md"));
  EXPECT_TRUE(bundle.contains("00_脱敏导出摘要.md"));
  // The entry name is searched together with the content, because file names are built from
  // document titles.
  for (const auto& [name, content] : bundle)
    for (const auto& o : originals) EXPECT_EQ((name + content).find(o), std::string::npos) << o << " in " << name;
  // Written into the case's project folder, the bundle is listed in its manifest.
  auto manifest = util::parse_json_strict(read_file(project / ".tessorin-manifest.json"));
  ASSERT_TRUE(manifest);
  // A SHA-256 digest is 32 bytes, so 64 hex digits.
  EXPECT_EQ((*manifest)["exports"]["bundle.zip"]["sha256"].get<std::string>().size(), 64u);
  EXPECT_FALSE(fs::exists(out / ".tessorin-manifest.json")) << "a folder of no case gets no manifest";

  auto map = zip_entries(out / "map.zip");
  ASSERT_TRUE(map.contains("00_脱敏代号说明.md"));
  EXPECT_FALSE(map.contains("00_脱敏导出摘要.md"));
  // operator[] would create an empty legend for a missing name; the assertion above rules that
  // out.
  const std::string legend = map["00_脱敏代号说明.md"];
  // The legend pairs a token with its category, and the loop below checks that it does not give
  // the original away.
  EXPECT_NE(legend.find("| " + r.token_of("13812345678") + " | 电话 |"), std::string::npos) << legend;
  for (const auto& o : originals) EXPECT_EQ(legend.find(o), std::string::npos) << o;
  auto person = zip_entries(out / "person.zip");
  // If the entry were missing, operator[] would yield an empty string, the search would find
  // nothing and the check would fail as it should.
  EXPECT_NE(person["001_" + r.token_of("张三") + "起诉状.md"].find("13812345678"), std::string::npos)
      << "person mode applies person rules only";

  // A party's rule switched off leaves the name in the export and warns of it, masked.
  auto off = testsupport::run_headless(r.root(), {
      call("toggle_all_redaction_entries", {{"caseId", "c1"}, {"enabled", false}, {"category", "person"}}),
      call("export_redacted_bundle", export_req("single_md", out / "off.md")),
  });
  Json warned = ok_answer(off, "export_redacted_bundle");
  // The warning must not leak what it warns about: the title shows the token although its rule is
  // off, and the name is masked to 张*.
  EXPECT_EQ(warned["residual_warnings"],
            Json({"文档 001《" + r.token_of("张三") + "起诉状》: 当事人 张* 未被启用的脱敏规则覆盖",
                  "文档 002《参考资料》: 仍检测到未脱敏的电话"}));
}

TEST(RedactionEngine, UnsafeOrUnknownOutputsAreRefusedAndLeaveNothingBehind) {
  CaseRoot r;
  testsupport::TempDir out;
  fs::create_directories(out / "folder");
  const std::string input = (out / "in.md").string();
  // The temporary stream is destroyed at the end of the statement, so the text is on disk before
  // the program runs.
  std::ofstream(input) << "文本";
  // A different path to the same file: comparing path strings would not notice that input and
  // output coincide.
  fs::create_symlink(input, out / "link.md");
  const std::string prefix = "脱敏导出失败: redact-export: ";
  // Pairs a command line with its exact answer; answers are matched by position. The "-wal" name
  // is covered because SQLite keeps committed data in that file, and the path through ".." because
  // it still leads to the database. in.pdf does not exist, yet the answer is about its type, so
  // the type is checked before the file is read.
  struct Case {
    Json line;
    std::string want;
  } cases[] = {
      {call("export_redacted_bundle", export_req("bogus", out / "x.md")),
       prefix + "未知的导出方式: bogus（可用: all, single_md, person, map）"},
      {call("export_redacted_bundle", export_req("all", "x.zip")), prefix + "输出路径必须是绝对路径: x.zip"},
      {call("export_redacted_bundle", export_req("all", r.db_path().string() + "-wal")),
       prefix + "输出路径不能是案件数据库文件"},
      {call("export_redacted_bundle", export_req("all", r.root() / "out" / "vault" / ".." / "vault" / "tessorin.db")),
       prefix + "输出路径不能是案件数据库文件"},
      {call("export_redacted_bundle", export_req("all", r.root() / ".deepseek.secret.json")),
       prefix + "输出路径不能是数据目录中的隐藏文件"},
      {call("export_redacted_bundle", export_req("all", out / "folder")), prefix + "输出路径是一个文件夹: " + (out / "folder").string()},
      {call("export_redaction_map_backup", {{"caseId", "c1"}, {"outputPath", "map.json"}}),
       "备份对照表失败: redact-backup: 输出路径必须是绝对路径: map.json"},
      {call("restore_redacted_file", {{"caseId", "c1"}, {"inputPath", input}, {"outputPath", (out / "link.md").string()}}),
       "文件还原失败: redact-restore-file: 输出文件不能与输入文件相同"},
      {call("restore_redacted_file", {{"caseId", "c1"}, {"inputPath", (out / "in.pdf").string()},
                                      {"outputPath", (out / "o.pdf").string()}}),
       "文件还原失败: redact-restore-file: 不支持的文件类型（可用: .txt .md .csv .json .docx）"},
      {call("restore_redacted_file", {{"caseId", "c1"}, {"inputPath", "in.md"}, {"outputPath", (out / "o.md").string()}}),
       "文件还原失败: redact-restore-file: 输入路径必须是绝对路径: in.md"},
  };
  std::vector<Json> lines;
  for (const auto& c : cases) lines.push_back(c.line);
  auto run = testsupport::run_headless(r.root(), lines);
  // A refused command is an answer, not a failure of the program, so the exit code stays 0.
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  std::size_t i = 0;
  for (const auto& line : run.lines) {
    // Output lines without "cmd" are not answers and must not advance the index into cases.
    if (!line.contains("cmd")) continue;
    ASSERT_LT(i, std::size(cases));
    EXPECT_EQ(line["ok"], false) << cases[i].line;
    EXPECT_EQ(line["answer"], cases[i].want) << cases[i].line;
    ++i;
  }
  // Catches missing answers, which the loop alone would not notice.
  EXPECT_EQ(i, std::size(cases));
  // This and the next check look where the relative names would land if they were resolved against
  // the data root.
  EXPECT_FALSE(fs::exists(r.root() / "x.zip"));
  EXPECT_FALSE(fs::exists(r.root() / "map.json"));
  EXPECT_FALSE(fs::exists(r.root() / ".deepseek.secret.json"));
  EXPECT_FALSE(fs::exists(out / "o.pdf"));
  // The refused restore through the link must have left both the input and the link as they were.
  EXPECT_EQ(read_file(input), "文本");
  EXPECT_TRUE(fs::is_symlink(out / "link.md"));
}

TEST(RedactionEngine, RestoringAnExportGivesTheExportWithEveryRuleOff) {
  CaseRoot r;
  testsupport::TempDir out;
  // The redacted export has to precede the toggle, and the plain one has to follow it. Both leave
  // the summary out, so the two files can be compared on document text alone.
  auto run = testsupport::run_headless(r.root(), {
      call("scan_case_redaction", kCase),
      call("export_redacted_bundle", export_req("single_md", out / "redacted.md", false)),
      call("restore_redacted_file", {{"caseId", "c1"}, {"inputPath", (out / "redacted.md").string()},
                                     {"outputPath", (out / "restored.md").string()}}),
      call("toggle_all_redaction_entries", {{"caseId", "c1"}, {"enabled", false}}),
      call("export_redacted_bundle", export_req("single_md", out / "plain.md", false)),
  });
  Json exported = ok_answer(run, "export_redacted_bundle", 0);
  Json restored = ok_answer(run, "restore_redacted_file");
  Json plain = ok_answer(run, "export_redacted_bundle", 1);
  EXPECT_EQ(plain["total_replacements"], 0);
  // Guards the next check: if redaction had changed nothing, the restored file would match
  // trivially.
  EXPECT_NE(read_file(out / "redacted.md"), read_file(out / "plain.md"));
  EXPECT_EQ(read_file(out / "restored.md"), read_file(out / "plain.md"));
  EXPECT_EQ(restored["format"], "md");
  // As many tokens are put back as were written, and none needs fuzzy matching, since the engine
  // wrote them itself.
  EXPECT_EQ(restored["exact_replacements"], exported["total_replacements"]);
  EXPECT_EQ(restored["fuzzy_replacements"], 0);
  // [附件1] is in the exported text, and it is not reported as an unknown token.
  EXPECT_EQ(restored["unresolved_tokens"], Json::array());
  EXPECT_EQ(restored["size_bytes"], read_file(out / "plain.md").size());
}

TEST(RedactionEngine, TextRestoreTakesEveryRuleAndFuzzyFormsThatNameOneToken) {
  CaseRoot r;
  r.exec("INSERT INTO cases (id, name) VALUES ('c2', 'Case two')");
  // r1 is switched off yet must still restore, and to its original rather than its alias. The
  // quotes in r2 have to survive the JSON on the way in and out. r9 belongs to another case.
  r.exec("INSERT INTO case_redaction_entries (id, case_id, category, original_text, aliases_json, token, enabled) "
         "VALUES ('r1', 'c1', 'person', '张三', '[\"老张\"]', '[人物_AB3C]', 0), "
         "('r2', 'c1', 'org', 'Acme \"Ltd\"', '[]', '[ORG_XY7Z]', 1), "
         "('r9', 'c2', 'person', '别案', '[]', '[人物_QQQQ]', 1)");
  // In order: an exact token; one with other brackets and lower-case letters; one with full-width
  // brackets and inner spaces; one without brackets; another case's token; and a bracketed text
  // that is no token.
  const std::string text = "[人物_AB3C]诉【ORG_xy7z】，见［人物 _ AB3C］与人物_AB3C；[人物_QQQQ] [附件1]\n\"引号\" \\ 中文";
  auto run = testsupport::run_headless(r.root(), {call("restore_redacted_text", {{"caseId", "c1"}, {"text", text}})});
  Json got = ok_answer(run, "restore_redacted_text");
  EXPECT_EQ(got["restored_text"], "张三诉Acme \"Ltd\"，见张三与张三；[人物_QQQQ] [附件1]\n\"引号\" \\ 中文");
  // One exact and three fuzzy matches make four replacements, but they name just two tokens:
  // 人物_AB3C three times and ORG_XY7Z once.
  EXPECT_EQ(got["exact_replacements"], 1);
  EXPECT_EQ(got["fuzzy_replacements"], 3);
  EXPECT_EQ(got["unique_tokens_restored"], 2);
  EXPECT_EQ(got["unresolved_tokens"], Json({"[人物_QQQQ]"})) << "another case's token is not this case's";
}

TEST(RedactionEngine, TheMapBackupIsOwnerOnlyWhateverTheUmaskAndReplacesTheTarget) {
  CaseRoot r;
  testsupport::TempDir out;
  const fs::path target = out / "map.json";
  // The target exists beforehand with wider permissions; overwriting it in place would keep its
  // mode 0644.
  std::ofstream(target) << "old";
  fs::permissions(target, fs::perms(0644));
  // The umask belongs to the process and is inherited by its children. Under 022 a file created
  // with the usual 0666 would come out as 0644. The old mask is put back before the checks, so a
  // failed assertion cannot leave it changed for later tests.
  const mode_t old_mask = ::umask(022);
  // The extra rule is switched off and has an alias, to show that the backup keeps disabled rules
  // in full.
  auto run = testsupport::run_headless(r.root(), {
      call("scan_case_redaction", kCase),
      call("upsert_redaction_entry", {{"caseId", "c1"}, {"category", "person"}, {"originalText", "老王"},
                                      {"aliases", {"王哥"}}, {"enabled", false}}),
      call("export_redaction_map_backup", {{"caseId", "c1"}, {"outputPath", target.string()}}),
  });
  ::umask(old_mask);
  Json backup = ok_answer(run, "export_redaction_map_backup");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask strips the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto doc = util::parse_json_strict(read_file(target));
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ((*doc)["format"], "tessorin-redaction-map");
  EXPECT_EQ((*doc)["version"], 1);
  const auto rules = r.count("SELECT COUNT(*) FROM case_redaction_entries WHERE case_id = 'c1'");
  EXPECT_EQ((*doc)["entries"].size(), static_cast<std::size_t>(rules));
  EXPECT_EQ(backup["entry_count"], rules);
  EXPECT_EQ(backup["size_bytes"], fs::file_size(target));
  // Without this flag the checks in the loop would pass silently if the rule were absent.
  bool found = false;
  for (const auto& e : (*doc)["entries"]) {
    if (e["original_text"] != "老王") continue;
    found = true;
    EXPECT_EQ(e["aliases"], Json({"王哥"}));
    EXPECT_EQ(e["enabled"], false);
    EXPECT_EQ(e["source"], "manual");
    EXPECT_EQ(e["token"], r.token_of("老王"));
  }
  EXPECT_TRUE(found);
  for (const auto& e : fs::directory_iterator(out.path()))
    EXPECT_EQ(e.path().filename(), "map.json") << "no temporary file is left";
}

}  // namespace
