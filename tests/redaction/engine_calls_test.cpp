// The five engine operations against a scripted engine: command lines,
// environment, standard input, and every failure turned into its message.
// The records are written in their field order, as the engine prints them.
#include <gtest/gtest.h>

#include "redaction/redaction_fixture.h"
#include "sidecar/redaction.h"

namespace {

using namespace redactiontest;

// Checks what each redaction operation sends to the engine process and what it makes of the reply.
// The fixture plans one good record per engine subcommand, and tests that need another reply plan
// it anew before calling. Calls go through the commands, or straight to the sidecar functions
// where the bare error or result is wanted. The engine also records every call it receives, which
// lets a test prove that a refused request never started it.
const util::OrderedJson kScanRecord = {{"case_id", "c1"}, {"added", 2}, {"updated", 1}, {"total_entries", 3},
                          {"enabled_entries", 3}, {"scanned_blocks", 9}};
// The warnings hold one string, so both a missing list and a list with an element of the wrong
// type can be derived from this record.
const util::OrderedJson kExportRecord = {{"case_id", "c1"}, {"export_mode", "all"}, {"output_path", "/o.zip"},
                            {"size_bytes", 10}, {"docs_exported", 1}, {"pages_exported", 2},
                            {"total_replacements", 3}, {"unique_tokens_used", 2}, {"enabled_rules", 4},
                            {"residual_warnings", {"文档 001: 当事人 张* 未被启用的脱敏规则覆盖"}}};
const util::OrderedJson kBackupRecord = {{"case_id", "c1"}, {"output_path", "/b.json"}, {"entry_count", 3}, {"size_bytes", 99}};
const util::OrderedJson kTextRecord = {{"restored_text", "张三"}, {"exact_replacements", 1}, {"fuzzy_replacements", 0},
                          {"unique_tokens_restored", 1}, {"unresolved_tokens", Json::array()}};
const util::OrderedJson kFileRecord = {{"case_id", "c1"}, {"input_path", "/i.md"}, {"output_path", "/o.md"}, {"format", "md"},
                          {"exact_replacements", 1}, {"fuzzy_replacements", 0}, {"unresolved_tokens", {"[X_2222]"}},
                          {"size_bytes", 5}};

class EngineCalls : public ::testing::Test {
 protected:
  // The database gets its schema here, before any command runs. The result is checked with EXPECT
  // because gtest's ASSERT macros return from the function, which a constructor does not allow.
  EngineCalls() : no_pythonpath("PYTHONPATH", std::nullopt), cmd(e.root(), e.db_path()) {
    auto r = db::ensure_schema(e.db_path(), testsupport::source_dir());
    EXPECT_TRUE(r) << r.error();
    e.plan({{"redact-scan", kScanRecord.dump()},
            {"redact-export", kExportRecord.dump()},
            {"redact-backup", kBackupRecord.dump()},
            {"redact-restore-text", kTextRecord.dump()},
            {"redact-restore-file", kFileRecord.dump()}});
  }
  // Declared first, so PYTHONPATH is already removed when the engine and the commands are built
  // and is restored only after they are gone. A value inherited from the developer's shell would
  // upset the check that only the scan sets it.
  testsupport::ScopedEnv no_pythonpath;
  RecordingEngine e;
  Commands cmd;
};

// Arguments travel as given: the scan's case id keeps its blanks, and an empty mode or output path
// is still passed as an empty argument. Only an include_summary of false adds "--no-summary";
// true, null and absent add nothing, and the unknown key "extra" is ignored.
TEST_F(EngineCalls, CommandLinesEnvironmentAndStandardInput) {
  const std::string db = e.db_path().string(), root = e.root().string();
  // A quote, a backslash, a newline, a tab and Chinese characters, to show which of them are
  // escaped in the JSON on standard input.
  const std::string text = "a\"b\\c\nd 中文\t";
  struct Case {
    std::string command;
    Json args;
    std::vector<std::string> tail;  // after --db DB --vault-root ROOT
    util::OrderedJson answer;
    std::string stdin_bytes;
    // True for the scan alone, the one operation expected to put the vault root on Python's module
    // path.
    bool pythonpath = false;
  } cases[] = {
      {"scan_case_redaction", {{"caseId", " c1 "}}, {"redact-scan", "--case-id", " c1 "}, kScanRecord, "", true},
      {"export_redacted_bundle",
       {{"req", {{"case_id", "c1"}, {"mode", "all"}, {"output_path", "/o.zip"}}}},
       {"redact-export", "--case-id", "c1", "--mode", "all", "--output", "/o.zip"}, kExportRecord, ""},
      {"export_redacted_bundle",
       {{"req", {{"case_id", "c1"}, {"mode", "map"}, {"output_path", "o.zip"}, {"include_summary", nullptr},
                 {"extra", 1}}}},
       {"redact-export", "--case-id", "c1", "--mode", "map", "--output", "o.zip"}, kExportRecord, ""},
      {"export_redacted_bundle",
       {{"req", {{"case_id", "c1"}, {"mode", ""}, {"output_path", ""}, {"include_summary", true}}}},
       {"redact-export", "--case-id", "c1", "--mode", "", "--output", ""}, kExportRecord, ""},
      {"export_redacted_bundle",
       {{"req", {{"case_id", "c1"}, {"mode", "single_md"}, {"output_path", "/x.md"}, {"include_summary", false}}}},
       {"redact-export", "--case-id", "c1", "--mode", "single_md", "--output", "/x.md", "--no-summary"},
       kExportRecord, ""},
      {"export_redaction_map_backup", {{"caseId", "c1"}, {"outputPath", "/b.json"}},
       {"redact-backup", "--case-id", "c1", "--output", "/b.json"}, kBackupRecord, ""},
      {"restore_redacted_text", {{"caseId", "c1"}, {"text", text}}, {"redact-restore-text", "--case-id", "c1"},
       kTextRecord, "{\"text\":\"a\\\"b\\\\c\\nd 中文\\t\"}"},
      {"restore_redacted_text", {{"caseId", "c1"}, {"text", ""}}, {"redact-restore-text", "--case-id", "c1"},
       kTextRecord, "{\"text\":\"\"}"},
      {"restore_redacted_file", {{"caseId", "c1"}, {"inputPath", "in.md"}, {"outputPath", "/o.md"}},
       {"redact-restore-file", "--case-id", "c1", "--input", "in.md", "--output", "/o.md"}, kFileRecord, ""},
  };
  for (const auto& c : cases) {
    // Drops the calls of earlier rows, so that the count of one below belongs to this row.
    e.forget_calls();
    auto r = cmd.call(c.command, c.args);
    ASSERT_TRUE(r) << c.command << ": " << r.error();
    // Both sides are compared as text, since comparing JSON objects could hide a change in the
    // order of the fields.
    EXPECT_EQ(util::dump_compact(*r), c.answer.dump()) << c.command << " answers the record in its field order";
    auto calls = e.calls();
    ASSERT_EQ(calls.size(), 1u) << c.command;
    // The script sees sys.argv[1:]: what follows "-m core.cli".
    Json argv = {"--db", db, "--vault-root", root};
    // The global options come before the subcommand. A backup thus gives --db DB --vault-root ROOT
    // redact-backup --case-id c1 --output /b.json.
    for (const auto& t : c.tail) argv.push_back(t);
    EXPECT_EQ(calls[0]["argv"], argv) << c.command;
    EXPECT_EQ(calls[0]["cwd"], root);
    EXPECT_EQ(calls[0]["env"]["PYTHONUTF8"], "1");
    EXPECT_EQ(calls[0]["env"]["PYTHONIOENCODING"], "utf-8");
    EXPECT_EQ(calls[0]["env"]["PYTHONPATH"], c.pythonpath ? Json(root) : Json(nullptr)) << c.command;
    // Only the text restore writes to standard input: compact JSON with no newline after it and
    // the Chinese left as UTF-8. The other operations must send nothing.
    EXPECT_EQ(unhex(calls[0]["stdin"]), c.stdin_bytes) << c.command;
  }
}

// The scan and the export turn a locked database, in any letter case, into the busy message.
// Otherwise they show the last line of the error output, or a fixed phrase when there is none. The
// backup and the two restores pass on the whole error output, trimmed, so a lock stays as the
// engine wrote it and silence leaves nothing after the prefix.
TEST_F(EngineCalls, FailuresBecomeTheOperationsMessages) {
  using Ordered = util::OrderedJson;
  // Both helpers take the record by value, so the shared constants stay whole for the rows that
  // follow.
  auto missing = [](Ordered record, const char* key) { record.erase(key); return record.dump(); };
  // Replacing a field keeps its place in the record, while a new one goes to the end.
  auto with = [](Ordered record, const char* key, Ordered value) { record[key] = std::move(value); return record.dump(); };
  // Several lines on purpose: the scan and the export keep only "ValueError: 无法读取", the text
  // restore keeps all of it.
  const std::string traceback = "Traceback (most recent call last):\n  File \"x.py\", line 1\n    boom()\n    ^^^^\n"
                                "ValueError: 无法读取\n";
  struct Case {
    std::string command;
    Json behaviour;  // out, err, code
    std::string want;
    // Set where the message goes on with the JSON parser's own wording or with the engine's
    // output, which the row does not spell out.
    bool prefix_only = false;  // the message starts with `want`
  } cases[] = {
      {"scan_case_redaction", {{"out", "\n\n" + kScanRecord.dump() + "\n  \n"}}, kScanRecord.dump()},
      {"scan_case_redaction", {{"out", with(kScanRecord, "extra", "x")}}, kScanRecord.dump()},
      {"scan_case_redaction", {{"out", ""}}, "解析扫描结果失败: [json.exception.parse_error.101]", true},
      {"scan_case_redaction", {{"out", missing(kScanRecord, "scanned_blocks")}},
       "解析扫描结果失败: missing field `scanned_blocks`"},
      {"scan_case_redaction", {{"out", with(kScanRecord, "added", -1)}},
       "解析扫描结果失败: invalid value: integer `-1`, expected an unsigned integer at field `added`"},
      {"scan_case_redaction", {{"out", with(kScanRecord, "case_id", 5)}},
       "解析扫描结果失败: invalid type: integer `5`, expected a string at field `case_id`"},
      {"scan_case_redaction", {{"code", 1}}, "敏感词扫描失败: 子进程未返回错误详情"},
      {"scan_case_redaction", {{"code", 1}, {"err", "sqlite3.OperationalError: DATABASE IS LOCKED"}},
       "敏感词扫描失败: 案件数据库正忙（后台任务正在写入），请稍候几秒再试"},
      {"scan_case_redaction", {{"code", 3}, {"err", traceback}}, "敏感词扫描失败: ValueError: 无法读取"},
      {"export_redacted_bundle", {{"out", ""}}, "解析脱敏导出结果失败: [json.exception.parse_error.101]", true},
      {"export_redacted_bundle", {{"out", "log line\n" + kExportRecord.dump() + "\n"}},
       "解析脱敏导出结果失败: [json.exception.parse_error.101]", true},
      {"export_redacted_bundle", {{"out", missing(kExportRecord, "residual_warnings")}},
       "解析脱敏导出结果失败: missing field `residual_warnings` (" + missing(kExportRecord, "residual_warnings") + ")"},
      {"export_redacted_bundle", {{"out", with(kExportRecord, "size_bytes", 2.0)}},
       "解析脱敏导出结果失败: invalid type: floating point `2.0`, expected an integer at field `size_bytes`", true},
      {"export_redacted_bundle", {{"out", with(kExportRecord, "residual_warnings", Ordered::array({1}))}},
       "解析脱敏导出结果失败: invalid type: integer `1`, expected a string at field `residual_warnings`", true},
      {"export_redacted_bundle", {{"code", 1}}, "脱敏导出失败: 子进程未返回错误详情"},
      {"export_redacted_bundle", {{"code", 1}, {"err", "Database Is Locked"}},
       "脱敏导出失败: 案件数据库正忙（后台任务正在写入），请稍候几秒再试"},
      {"export_redacted_bundle", {{"code", 1}, {"err", traceback}}, "脱敏导出失败: ValueError: 无法读取"},
      {"export_redaction_map_backup", {{"code", 1}}, "备份对照表失败: "},
      {"export_redaction_map_backup", {{"code", 1}, {"err", " DATABASE IS LOCKED\nsecond line \n"}},
       "备份对照表失败: DATABASE IS LOCKED\nsecond line"},
      {"export_redaction_map_backup", {{"out", "[]"}},
       "解析备份结果失败: invalid type: sequence, expected a record ([])"},
      {"restore_redacted_text", {{"out", ""}}, "解析还原结果失败: [json.exception.parse_error.101]", true},
      {"restore_redacted_text", {{"out", missing(kTextRecord, "unresolved_tokens")}},
       "解析还原结果失败: missing field `unresolved_tokens` (" + missing(kTextRecord, "unresolved_tokens") + ")"},
      {"restore_redacted_text", {{"out", with(kTextRecord, "other", 1)}}, kTextRecord.dump()},
      {"restore_redacted_text", {{"code", 1}, {"err", traceback}}, "文本还原失败: " + util::trim(traceback)},
      {"restore_redacted_file", {{"code", 2}}, "文件还原失败: "},
      {"restore_redacted_file", {{"code", 1}, {"err", "database is locked\n"}}, "文件还原失败: database is locked"},
      {"restore_redacted_file", {{"out", "{\"case_id\":\"c1\",\"case_id\":\"c2\"}"}},
       "解析文件还原结果失败: duplicate field `case_id`", true},
  };
  // Holds the keys of all five commands, as each one reads its own and ignores the rest. The case
  // id is "case", the name under which the loop plans its behaviour, so one plan entry serves
  // every subcommand.
  const Json args = {{"caseId", "case"}, {"text", "t"}, {"inputPath", "/i"}, {"outputPath", "/o"},
                     {"req", {{"case_id", "case"}, {"mode", "all"}, {"output_path", "/o"}}}};
  for (const auto& c : cases) {
    e.plan({{"case", c.behaviour}});
    std::string got = text_of(cmd.call(c.command, args));
    if (c.prefix_only) EXPECT_TRUE(got.starts_with(c.want)) << c.command << " " << c.behaviour << "\n" << got;
    else EXPECT_EQ(got, c.want) << c.command << " " << c.behaviour;
  }
}

TEST_F(EngineCalls, ReadingFailuresShowTheWholeOutputExceptForTheScan) {
  // The blanks around the text and the newline show whether the output is quoted untrimmed.
  e.plan({{"case", {{"out", "  not json \n"}}}});
  // The sidecar functions are called directly, so the errors below are theirs and have not passed
  // through a command.
  state::AppState app(e.root(), e.db_path(), testsupport::ScriptedEngine::python());
  auto ends_with_output = [](const std::string& m) { return m.ends_with(" (  not json \n)"); };
  EXPECT_TRUE(ends_with_output(sidecar::export_redacted_bundle(app, {"case", "all", "/o", std::nullopt}).error()));
  EXPECT_TRUE(ends_with_output(sidecar::export_redaction_map_backup(app, "case", "/o").error()));
  EXPECT_TRUE(ends_with_output(sidecar::restore_redacted_text(app, "case", "t").error()));
  EXPECT_TRUE(ends_with_output(sidecar::restore_redacted_file(app, "case", "/i", "/o").error()));
  std::string scan = sidecar::scan_case_redaction(app, "case").error();
  EXPECT_TRUE(scan.starts_with("解析扫描结果失败: [json.exception.parse_error.101]")) << scan;
  // The scan's message has the parser's complaint but not the output that caused it.
  EXPECT_EQ(scan.find("not json"), std::string::npos) << scan;
}

TEST_F(EngineCalls, AnEngineThatLeavesItsInputUnreadStillAnswers) {
  // Far more than a pipe holds: the write fails and is ignored.
  e.plan({{"case", {{"out", kTextRecord.dump()}, {"no_stdin", true}}}});
  state::AppState app(e.root(), e.db_path(), testsupport::ScriptedEngine::python());
  // 8 << 20 is 8,388,608 bytes. With a small text the write would fit into the pipe and succeed
  // even though nobody reads it.
  auto r = sidecar::restore_redacted_text(app, "case", std::string(8 << 20, 'x'));
  ASSERT_TRUE(r) << r.error();
  // The engine's answer must come through complete, although its input could not be delivered.
  EXPECT_EQ(util::dump_compact(to_json(*r)), kTextRecord.dump());
}

// Covers a Python that cannot be started and arguments that are refused before any start.
TEST_F(EngineCalls, StartFailuresAndRefusedArguments) {
  Commands broken(e.root(), e.db_path(), "/nonexistent/python3");
  const Json args = {{"caseId", "c1"}, {"text", "t"}, {"inputPath", "/i"}, {"outputPath", "/o"},
                     {"req", {{"case_id", "c1"}, {"mode", "all"}, {"output_path", "/o"}}}};
  // Four operations have a prefix of their own for a failed start. The backup uses the same one as
  // for an engine that exits with an error.
  const std::pair<const char*, const char*> starts[] = {
      {"scan_case_redaction", "启动敏感词扫描失败: "},       {"export_redacted_bundle", "启动脱敏导出失败: "},
      {"export_redaction_map_backup", "备份对照表失败: "},   {"restore_redacted_text", "启动文本还原失败: "},
      {"restore_redacted_file", "启动文件还原失败: "},
  };
  for (const auto& [command, prefix] : starts) {
    std::string got = text_of(broken.call(command, args));
    // The length check demands a reason after the prefix; its wording comes from the system and is
    // left open.
    EXPECT_TRUE(got.starts_with(prefix) && got.size() > std::string(prefix).size()) << command << ": " << got;
  }
  EXPECT_EQ(text_of(cmd.call("restore_redacted_file", {{"caseId", "c1"}, {"inputPath", "/i"}})),
            "invalid args `outputPath` for command `restore_redacted_file`: command restore_redacted_file missing "
            "required key outputPath");
  // A null mode is refused, whereas a null include_summary counts as not given.
  EXPECT_TRUE(text_of(cmd.call("export_redacted_bundle",
                               {{"req", {{"case_id", "c1"}, {"mode", nullptr}, {"output_path", "/o"}}}}))
                  .starts_with("invalid args `req` for command `export_redacted_bundle`"));
  // Holds for the broken commands above as well, since their interpreter does not exist.
  EXPECT_TRUE(e.calls().empty()) << "no refused call reached the engine";
}

TEST_F(EngineCalls, TheScanAssuresTheSchemaFirst) {
  testsupport::TempDir dir;
  // A plain file cannot contain a folder, so creating blocker/vault fails whatever rights the test
  // runs with.
  dir.write("blocker", "a file where the vault's folder would go");
  // Only the database path is bad. The vault root still belongs to the working engine, so a scan
  // that skipped the schema step would show up among its calls.
  Commands blocked(e.root(), dir / "blocker" / "vault" / "tessorin.db");
  EXPECT_TRUE(text_of(blocked.call("scan_case_redaction", {{"caseId", "c1"}})).starts_with("创建数据库目录失败: "));
  EXPECT_TRUE(e.calls().empty());
}

}  // namespace
