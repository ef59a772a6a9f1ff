// The office runner reads workbooks and text through the application's own
// decoders (the ts-sheets tool), so what lands in the vault is what the
// document reader shows; a decoder's refusal reaches the user as one line,
// and a long text file is read in bounded memory.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "import/import_fixture.h"
#include "native_doc/spreadsheet.h"
#include "native_doc/workbook_writer.h"
#include "proc_util/io.h"
#include "proc_util/process.h"
#include "support/sanitizers.h"
#include "util/json.h"
#include "util/text.h"

namespace {

using namespace importtest;
using sidecar::ItemCompleted;
using sidecar::ItemFailure;

fs::path put(const EngineRoot& e, const std::string& name, const std::string& bytes) {
  fs::create_directories(e.root() / "inbox");
  return testwb::write_bytes(e.root() / "inbox" / name, bytes);
}

std::string cell(const std::string& ref, const std::string& inner, const std::string& attrs = "") {
  return "<c r=\"" + ref + "\"" + attrs + ">" + inner + "</c>";
}

// A workbook whose package relationships name its parts away from the usual
// places, in the strict namespaces when `strict`.
std::string relocated_xlsx(bool strict) {
  const std::string main = strict ? "http://purl.oclc.org/ooxml/spreadsheetml/main"
                                  : "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string rel = strict ? "http://purl.oclc.org/ooxml/officeDocument/relationships/"
                                 : "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  auto rels = [](const std::string& body) { return "<?xml version=\"1.0\"?><Relationships>" + body + "</Relationships>"; };
  return testwb::zip_bytes({
      {"_rels/.rels", rels("<Relationship Id=\"r1\" Type=\"" + rel + "officeDocument\" Target=\"book/main.xml\"/>")},
      {"book/main.xml", "<?xml version=\"1.0\"?><workbook xmlns=\"" + main + "\" xmlns:r=\"" + rel.substr(0, rel.size() - 1) +
                            "\"><sheets><sheet name=\"台账\" sheetId=\"1\" r:id=\"rA\"/></sheets></workbook>"},
      {"book/_rels/main.xml.rels",
       rels("<Relationship Id=\"rA\" Type=\"" + rel + "worksheet\" Target=\"tabs/one.xml\"/>"
            "<Relationship Id=\"rS\" Type=\"" + rel + "sharedStrings\" Target=\"strings.xml\"/>")},
      {"book/strings.xml", "<?xml version=\"1.0\"?><sst xmlns=\"" + main + "\"><si><t>Hello</t></si><si><t>甲方</t></si></sst>"},
      {"book/tabs/one.xml", "<?xml version=\"1.0\"?><worksheet xmlns=\"" + main + "\"><sheetData><row r=\"1\">" +
                                cell("A1", "<v>0</v>", " t=\"s\"") + cell("B1", "<v>1</v>", " t=\"s\"") + cell("C1", "<v>7</v>") +
                                "</row></sheetData></worksheet>"},
  });
}

// The first column of every row of a query.
template <class... A>
std::vector<std::string> texts(const EngineRoot& e, const std::string& sql, const A&... args) {
  auto c = db::open_conn(e.db_path());
  EXPECT_TRUE(c) << c.error();
  std::vector<std::string> out;
  auto st = c->query(sql, args...);
  EXPECT_TRUE(st) << st.error();
  while (st) {
    auto row = st->step();
    if (!row || !*row) break;
    out.push_back(st->template get<std::string>(0));
  }
  return out;
}

// The lines of a sheet's table blocks in the vault: one row each, its
// cells joined by tabs.
std::set<std::string> vault_table_lines(const EngineRoot& e, const std::string& sheet) {
  std::set<std::string> lines;
  for (const auto& text : texts(e, "SELECT content_text FROM blocks WHERE block_type = 'table' AND section_key = ?1", sheet)) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.insert(line);
  }
  return lines;
}

std::string tab_joined(const native_doc::CellGrid::Row& cells) {
  std::string out;
  for (std::size_t i = 0; i < cells.size(); ++i) (out += i ? "\t" : "") += cells[i];
  return util::trim(out);
}

TEST(OfficeRunner, WorkbooksLandAsTheApplicationsDecoderReadsThem) {
  const std::string dates_row = "<sheetData><row r=\"1\">" + cell("A1", "<v>44197</v>", " s=\"1\"") +
                                cell("B1", "<v>44197.5</v>", " s=\"2\"") + cell("C1", "<v>2.5</v>") + "</row></sheetData>";
  struct Case { std::string name, bytes; std::vector<std::string> must_have; };
  const Case cases[] = {
      {"dates.xlsx", testwb::xlsx_bytes({{"S", dates_row}}, {}, {0, 14, 22}), {"2021-01-01\t2021-01-01 12:00:00\t2.5"}},
      {"d1904.xlsx", testwb::xlsx_bytes({{"S", dates_row}}, {}, {0, 14, 22}, true), {"2025-01-02\t2025-01-02 12:00:00\t2.5"}},
      {"parts.xlsx", relocated_xlsx(false), {"Hello\t甲方\t7"}},
      {"strict.xlsx", relocated_xlsx(true), {"Hello\t甲方\t7"}},
      {"rows.xlsx", testwb::xlsx_bytes({{"S", "<sheetData><row><c t=\"inlineStr\"><v>1.0</v><is><t>1.</t></is></c></row>"
                                              "<row r=\"3\"><c><v>3</v></c></row></sheetData>"}}),
       {"1.", "3"}},
      {"book.xlsx", testsupport::read_file(testwb::fixture("book.xlsx")), {"张三\t3\t2024-03-05\t2.5"}},
      {"book.xls", testsupport::read_file(testwb::fixture("book.xls")), {"李四\t0.3\t2024-03-05 14:30:00\tTRUE"}},
  };
  for (const auto& c : cases) {
    EngineRoot e;
    const auto src = put(e, c.name, c.bytes);
    Recorder rec;
    auto outcome = sidecar::run_single_item(e.request(src, e.office_runner()), rec.fn());
    ASSERT_NE(as<ItemCompleted>(outcome), nullptr) << c.name << "\n" << rec.dump();
    auto sheets = native_doc::parse_excel_file(src.string());
    ASSERT_TRUE(sheets.has_value()) << c.name;
    EXPECT_EQ(e.count("SELECT COUNT(*) FROM pages"), static_cast<std::int64_t>(sheets->size())) << c.name;
    // Every filled row the decoder reads is a row of the sheet's table blocks.
    for (const auto& sheet : *sheets) {
      const auto lines = vault_table_lines(e, sheet.name);
      for (const auto& row : sheet.rows) {
        const std::string line = tab_joined(row);
        if (line.empty()) continue;
        EXPECT_TRUE(lines.contains(line)) << c.name << ": " << line;
      }
    }
    for (const auto& line : c.must_have) EXPECT_TRUE(vault_table_lines(e, sheets->at(0).name).contains(line)) << c.name;
  }
}

TEST(OfficeRunner, TextIsDecodedAsTheApplicationDecodesIt) {
  struct Case { std::string name, bytes; std::vector<std::string> blocks; };
  const Case cases[] = {
      {"sjis.txt", "\x82\xB1\x82\xF1\x82\xC9\x82\xBF\x82\xCD", {"こんにちは"}},
      {"gb.txt", "\xD6\xD0\xCE\xC4\n\n\xBD\xE8\xBF\xEE", {"中文", "借款"}},
      {"utf16.md", std::string("\xFE\xFF\0#\0 \x68\x07\x98\x98\0\n\0\n\x6B\x63\x65\x87", 18), {"标题", "正文"}},
      // Line separators inside a paragraph stay text; CR and CRLF end lines.
      {"breaks.txt", "a\xE2\x80\xA8" "b\r\n\r\nc\rd\xC2\x85" "e", {"a\xE2\x80\xA8" "b", "c\nd\xC2\x85" "e"}},
      {"gb.csv", "\xD0\xD5\xC3\xFB,\xBD\xF0\xB6\xEE\n\xD5\xC5\xC8\xFD,3\n", {"姓名\t金额\n张三\t3"}},
  };
  for (const auto& c : cases) {
    EngineRoot e;
    Recorder rec;
    auto outcome = sidecar::run_single_item(e.request(put(e, c.name, c.bytes), e.office_runner()), rec.fn());
    ASSERT_NE(as<ItemCompleted>(outcome), nullptr) << c.name << "\n" << rec.dump();
    EXPECT_EQ(texts(e, "SELECT content_text FROM blocks ORDER BY block_index"), c.blocks) << c.name;
  }
}

// A small file of valid UTF-8 is read by the runner itself, without the
// tool's start; what it reads must be what the tool gives, character for
// character, before and after the line ends are taken.
TEST(OfficeRunner, OwnUtf8ReadingGivesTheDecoderToolsTextExactly) {
  const std::string script = R"PY(
import json, sys
sys.path.insert(0, sys.argv[1])
import office_readers as r
source, decoded = sys.argv[2], sys.argv[3]
own = r.Decoded.own_utf8(source)
r.run_decoder("text", source, decoded)
tool = r.Decoded(decoded)
def read(d):
    with open(d.path, encoding=d.encoding, newline="") as f:
        return f.read(), list(d.lines()), list(d.lines(keep_ends=True))
print(json.dumps({"own": own is not None, "same": own is None or read(own) == read(tool)}))
)PY";
  struct Case { std::string name, bytes; bool own; };
  const Case cases[] = {
      {"empty", "", true},
      {"ascii and CJK", "第 1 号\n\n2021年3月1日，原告支付 100 元。\n", true},
      {"line ends", "a\r\nb\rc\n\r\nd\xE2\x80\xA8" "e\xC2\x85" "f\r", true},
      {"NUL and controls", std::string("a\0b\x01\x7F\n", 6), true},
      {"byte-order mark", "\xEF\xBB\xBF" "甲\r\n乙", true},
      {"two marks", "\xEF\xBB\xBF\xEF\xBB\xBF" "x", true},
      {"mark alone", "\xEF\xBB\xBF", true},
      {"four-byte and highest scalar", "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", true},
      {"GB18030", "\xD6\xD0\xCE\xC4\n", false},
      {"mark then GB18030", "\xEF\xBB\xBF\xD6\xD0", false},
      {"UTF-16 mark", std::string("\xFF\xFEh\0i\0", 6), false},
      {"encoded surrogate", "a\xED\xA0\x80" "b", false},
      {"overlong", "a\xC0\x80", false},
      {"past the highest scalar", "\xF4\x90\x80\x80", false},
      {"cut sequence", "\xE4\xB8", false},
      {"over a mebibyte", std::string((1u << 20) + 1, 'a'), false},
  };
  for (const auto& c : cases) {
    EngineRoot e;
    const auto src = put(e, "t.txt", c.bytes);
    proc_util::Command cmd(testsupport::ScriptedEngine::python());
    cmd.args = {"-c", script, e.office_runner().parent_path().string(), src.string(), (e.root() / "decoded").string()};
    cmd.in = proc_util::Stdio::Null;
    cmd.out = cmd.err = proc_util::Stdio::Pipe;
    auto child = proc_util::spawn(cmd);
    ASSERT_TRUE(child) << child.error();
    auto out = proc_util::collect(*child, "");
    ASSERT_TRUE(out && out->status.success()) << c.name << ": " << (out ? out->err : out.error());
    auto v = util::Json::parse(out->out);
    EXPECT_EQ(v["own"], c.own) << c.name;
    EXPECT_EQ(v["same"], true) << c.name;
  }
}

// JSON files failed with "AttributeError: 'str' object has no attribute
// 'stat'" once paths became texts.
TEST(OfficeRunner, JsonFileIsStoredPrettyPrintedInsteadOfFailing) {
  EngineRoot e;
  Recorder rec;
  auto outcome = sidecar::run_single_item(e.request(put(e, "a.json", "{\"借款\": [1, 2.5], \"b\": null}"), e.office_runner()),
                                          rec.fn());
  ASSERT_NE(as<ItemCompleted>(outcome), nullptr) << rec.dump();
  EXPECT_EQ(texts(e, "SELECT content_text FROM blocks"),
            std::vector<std::string>{"{\n  \"借款\": [\n    1,\n    2.5\n  ],\n  \"b\": null\n}"});
}

TEST(OfficeRunner, DecoderRefusalReachesTheUserAsOneLine) {
  const std::string encrypted = testwb::cfb_bytes("EncryptedPackage", "x");
  std::string damaged = testwb::cfb_bytes("Workbook", std::string(5000, 'x'));
  damaged[0x30] = '\x7F';  // the directory far past the end of the file
  struct Case { std::string name, bytes, text; };
  const Case cases[] = {
      {"old.xls", testwb::cfb_bytes("Book", "x"), "无法打开电子表格: 不支持 Excel 95 及更早版本的工作簿"},
      {"locked.xls", encrypted, "无法打开电子表格: 工作簿已加密"},
      {"locked.xlsx", encrypted, "无法打开电子表格: 工作簿已加密"},
      {"damaged.xls", damaged, "无法打开电子表格: 复合文档扇区越界"},
      {"huge.txt", std::string((32u << 20) + 1, 'a'), "无法读取文本文件: 文件超过 32 MiB"},
  };
  for (const auto& c : cases) {
    EngineRoot e;
    Recorder rec;
    auto outcome = sidecar::run_single_item(e.request(put(e, c.name, c.bytes), e.office_runner()), rec.fn());
    auto failed = as<ItemFailure>(outcome);
    ASSERT_NE(failed, nullptr) << c.name << "\n" << rec.dump();
    EXPECT_EQ(failed->code, "UNREADABLE_FILE") << c.name;
    EXPECT_EQ(failed->text, c.text);
    EXPECT_EQ(rec.said.back().message, "解析失败 (UNREADABLE_FILE): " + c.text);
    EXPECT_EQ(e.count("SELECT COUNT(*) FROM raw_files"), 0);
  }
  // Without the tool the engine says so instead of guessing the encoding.
  EngineRoot e;
  testsupport::ScopedEnv no_tool("TS_SHEETS", (e.root() / "missing" / "ts-sheets").string());
  auto outcome = sidecar::run_single_item(e.request(put(e, "a.txt", "\xD6\xD0\xCE\xC4"), e.office_runner()), Recorder().fn());
  auto failed = as<ItemFailure>(outcome);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->code, "DECODER_MISSING");
  EXPECT_EQ(failed->text, "the decoder tool " + (e.root() / "missing" / "ts-sheets").string() +
                              " cannot run: [Errno 2] No such file or directory: '" +
                              (e.root() / "missing" / "ts-sheets").string() + "'");
}

// A small workbook whose one shared string fills many cells once took all
// memory; its import now fails with the decoder's bound (for a file this
// small, relative to its size): the application writes no sheets file for
// it, and the runner's decoder gives the reason.
TEST(OfficeRunner, SmallWorkbookTakingAllMemoryFailsTheItemAtItsBound) {
  const std::string text = "无法打开电子表格: 单元格文字过多（合计超过 ";
  const std::string ratio = " MiB：上限为文件大小的 100 倍，至少 32 MiB）";
  EngineRoot e;
  Recorder rec;
  const auto src = put(e, "shared.xls", testwb::xls_reused_string(std::string(40'000, 'a'), 40'000));
  auto outcome = sidecar::run_single_item(e.request(src, e.office_runner()), rec.fn());
  auto failed = as<ItemFailure>(outcome);
  ASSERT_NE(failed, nullptr) << rec.dump();
  EXPECT_EQ(failed->code, "UNREADABLE_FILE");
  EXPECT_TRUE(failed->text.starts_with(text) && failed->text.ends_with(ratio)) << failed->text;
  EXPECT_EQ(rec.said.back().message, "解析失败 (UNREADABLE_FILE): " + failed->text);
  EXPECT_FALSE(fs::exists(e.runs() / "shared" / "_xls_sheets.json"));
}

// A 300 KB csv whose first record holds 100,000 fields made the runner pad
// each of its 50,000 short records as wide: five billion cells on their way
// into the vault. The cells a table delivers are now weighed against its
// file's size before any block is written; a real table imports whole.
TEST(OfficeRunner, CsvWhoseOneLongRecordWidensEveryRowIsRefusedAtItsRatio) {
  std::string wide = std::string(99'999, ',') + "x\n";
  for (int i = 0; i < 50'000; ++i) wide += "1\n";
  EngineRoot e;
  Recorder rec;
  const auto src = put(e, "wide.csv", wide);
  auto outcome = sidecar::run_single_item(e.request(src, e.office_runner()), rec.fn());
  auto failed = as<ItemFailure>(outcome);
  ASSERT_NE(failed, nullptr) << rec.dump();
  EXPECT_EQ(failed->code, "UNREADABLE_FILE");
  EXPECT_EQ(failed->text, "无法读取表格文件: 单元格与合并区域过多（合计超过 " + std::to_string(16 * wide.size()) +
                              " 个：上限为文件每字节 16 个，至少 2000000 个）");
  EXPECT_FALSE(fs::exists(e.runs() / "wide" / "blocks.jsonl"));
  EXPECT_EQ(e.count("SELECT COUNT(*) FROM blocks"), 0);

  EngineRoot real;
  const auto ledger = put(real, "台账.csv", testwb::realistic_csv(3'000));
  outcome = sidecar::run_single_item(real.request(ledger, real.office_runner()), rec.fn());
  ASSERT_NE(as<ItemCompleted>(outcome), nullptr) << rec.dump();
  // Every record but the header is a row of a table block.
  EXPECT_EQ(real.count("SELECT SUM(LENGTH(content_text) - LENGTH(REPLACE(content_text, char(10), ''))) FROM blocks "
                       "WHERE block_type = 'table'"),
            3'000 - 1);
}

// A Word table whose one wide row widens every other row: a few KB of
// deflated XML would pad out to tens of millions of cells.
TEST(OfficeRunner, WordTableWhoseOneWideRowWidensEveryRowIsRefusedAtItsRatio) {
  const std::string w = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
  const auto document = [&](int width, int rows) {
    std::string body = "<w:tbl><w:tr>";
    for (int i = 1; i < width; ++i) body += "<w:tc/>";
    body += "<w:tc><w:p><w:r><w:t>合计</w:t></w:r></w:p></w:tc></w:tr>";
    for (int i = 0; i < rows; ++i) body += "<w:tr><w:tc><w:p><w:r><w:t>" + std::to_string(i) + "</w:t></w:r></w:p></w:tc></w:tr>";
    return testwb::zip_bytes({{"word/document.xml", "<?xml version=\"1.0\"?><w:document xmlns:w=\"" + w + "\"><w:body>" +
                                                        body + "</w:tbl><w:p><w:r><w:t>完</w:t></w:r></w:p></w:body></w:document>"}});
  };
  EngineRoot e;
  Recorder rec;
  const std::string bomb = document(20'000, 2'000);
  const auto src = put(e, "wide.docx", bomb);
  auto outcome = sidecar::run_single_item(e.request(src, e.office_runner()), rec.fn());
  auto failed = as<ItemFailure>(outcome);
  ASSERT_NE(failed, nullptr) << rec.dump();
  EXPECT_EQ(failed->code, "UNREADABLE_FILE");
  EXPECT_EQ(failed->text, "无法读取 Word 文件: 单元格与合并区域过多（合计超过 2000000 个：上限为文件每字节 16 个，至少 2000000 个）")
      << bomb.size();
  EXPECT_FALSE(fs::exists(e.runs() / "wide" / "blocks.jsonl"));
  EXPECT_EQ(e.count("SELECT COUNT(*) FROM blocks"), 0);

  // A table as wide and long as real ones is read whole.
  EngineRoot real;
  const auto table = put(real, "清单.docx", document(12, 3'000));
  outcome = sidecar::run_single_item(real.request(table, real.office_runner()), rec.fn());
  ASSERT_NE(as<ItemCompleted>(outcome), nullptr) << rec.dump();
  EXPECT_EQ(real.count("SELECT COUNT(*) FROM blocks WHERE content_text LIKE '%2999%'"), 1);
}

// The runner on a 30 MB log of short lines (it used to take 880 MB) under a
// wrapper that reports the largest resident size of its children (the
// runner and the decoder tool).
TEST(OfficeRunner, LongTextFileIsReadInBoundedMemory) {
  EngineRoot e;
  std::string log;
  log.reserve(31u << 20);
  for (int i = 0; log.size() < (30u << 20); ++i) log += "2024-03-05 12:00:" + std::to_string(i % 60) + " 借款 " + std::to_string(i) + "\n";
  const auto src = put(e, "server.log", log);
  proc_util::Command cmd(testsupport::ScriptedEngine::python());
  cmd.args = {"-c",
              "import resource, subprocess, sys\n"
              "subprocess.run(sys.argv[1:], check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)\n"
              "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n",
              testsupport::ScriptedEngine::python(), e.office_runner().string(), "--input", src.string(), "--output",
              (e.runs() / "server").string()};
  cmd.in = proc_util::Stdio::Null;
  cmd.out = cmd.err = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(cmd);
  ASSERT_TRUE(child) << child.error();
  auto out = proc_util::collect(*child, "");
  ASSERT_TRUE(out && out->status.success()) << (out ? out->err : out.error());
  const long max_rss_kib = std::stol(out->out);
  if (!testsupport::kSanitized) {
    EXPECT_LT(max_rss_kib, 150 * 1024) << "largest child: " << max_rss_kib << " KiB";
  }
  // All of it was read: the last line is in the last block.
  const std::string blocks = testsupport::read_file(e.runs() / "server" / "blocks.jsonl");
  const std::string last_line = log.substr(log.rfind('\n', log.size() - 2) + 1, log.size() - log.rfind('\n', log.size() - 2) - 2);
  EXPECT_NE(blocks.find(last_line + "\\n```\""), std::string::npos) << last_line;
  EXPECT_FALSE(fs::exists(e.runs() / "server" / "page_0001.spool.jsonl"));
  EXPECT_FALSE(fs::exists(e.runs() / "server" / "_decoded.txt"));
}

}  // namespace
