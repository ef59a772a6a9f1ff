// Native originals: where the original is found, what is refused, how each
// kind is read, and the bounds on Word, text and JSON.
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

#include "db/doc_source.h"
#include "documents/documents_fixture.h"
#include "native_doc/native_original.h"
#include "native_doc/text_decode.h"
#include "native_doc/workbook_writer.h"
#include "util/crypto.h"

namespace {

using namespace doctest;
namespace fs = std::filesystem;

fs::path fixture(const std::string& name) { return fs::path(TESSORIN_TEST_FIXTURES) / name; }

// The first 12 characters, 0123456789ab, name the folder of the stored copy.
const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Case c1 with project, filing and mirror folders outside the data root and
// one document d1 whose source file row names them.
class Originals : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared. The vault and the temporary folder
  // must stay above the paths, because those are built from them.
  DocVault v;
  testsupport::TempDir folders;
  fs::path project = folders / "project";
  fs::path filing = folders / "filing";
  fs::path mirror = folders / "mirror";
  fs::path store = v.root() / "out/vault/sources/c1" / kHash.substr(0, 12);

  void SetUp() override {
    for (const auto& d : {project, filing, mirror}) fs::create_directories(d);
    // There is no WHERE because c1 is the only case at this point; a case added later would not
    // get these folders.
    v.run("UPDATE cases SET source_dir = ?1, filing_dir = ?2, local_mirror_dir = ?3", project.string(),
          filing.string(), mirror.string());
  }
  void set_raw(const std::optional<std::string>& name, const std::string& rel, const std::string& hash = kHash) {
    v.run("UPDATE raw_files SET file_name = ?1, file_rel_path = ?2, file_hash = ?3 WHERE id = 'r1'", name, rel, hash);
  }
  // Missing parent folders are created and an existing file is replaced. The stream is a temporary
  // that closes at the end of its statement, so the content is on disk before the path is
  // returned.
  fs::path put(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // The served text, or the message.
  std::string served() {
    auto r = native_doc::read_doc_native_original(v.db(), v.root(), "c1", "d1");
    if (!r) return r.error();
    // Text, message and kind share one string so that a table of cases can compare any of them. A
    // kind without text appears in angle brackets, for instance <docx>.
    return r->text_content.value_or("<" + r->kind + ">");
  }
  // A transcription whose qa report names `input` (relative to the data root).
  void qa_input(const std::string& input) {
    // The report lies beside document.md, and the document's Markdown path is what leads to it.
    // Both have to be set for the input to be found, and setting that path back to NULL takes the
    // report out of play again.
    v.tmp().write("root/out/vault/runs/c1/d1/qa_report.json",
                  Json{{"run_config", {{"input", input}}}, {"status", "done"}}.dump());
    v.run("UPDATE documents SET markdown_rel_path = 'out/vault/runs/c1/d1/document.md'");
  }
};

TEST_F(Originals, CandidatesInOrder) {
  // The stored path lies under the project folder, so its remainder sub/orig.txt can be looked up
  // under the mirror. The colon in the name tells the exact name in the store apart from the
  // variant with an underscore.
  set_raw("a:b.txt", (project / "sub/orig.txt").string());
  qa_input("inbox/qa.txt");
  const std::vector<std::pair<fs::path, std::string>> order = {
      {mirror / "sub/orig.txt", "mirror mapped"},
      {mirror / "a:b.txt", "mirror by name"},
      {project / "sub/orig.txt", "stored path"},
      {store / "a:b.txt", "store by name"},
      {store / "a_b.txt", "store by safe name"},
      {store / "other name.txt", "store listing"},
      {v.root() / "inbox/qa.txt", "qa input"},
      {project / "a:b.txt", "project by name"},
      {filing / "a:b.txt", "filing by name"},
  };
  // All files exist before the first read and are then removed one by one from the front. Each
  // read must therefore pick the best of everything that is left, which tests the order as well as
  // each place.
  for (const auto& [path, label] : order) put(path, label);
  for (const auto& [path, label] : order) {
    EXPECT_EQ(served(), label);
    fs::remove(path);
  }
  // With the last candidate removed, the message names the recorded file name, not the stored
  // path.
  EXPECT_EQ(served(), "未找到文书原件文件: a:b.txt");
}

TEST_F(Originals, BackslashedPathMapsIntoTheMirror) {
  std::string rel = (project / "a" / "b.txt").string();
  // The recorded path now has backslashes throughout, yet its project prefix must still be
  // recognised and a/b.txt looked up under the mirror. The copy in the project folder is a decoy:
  // it can be found by name, but ranks behind the mirror.
  std::ranges::replace(rel, '/', '\\');
  set_raw("b.txt", rel);
  put(mirror / "a/b.txt", "mirror copy");
  put(project / "b.txt", "project copy");
  EXPECT_EQ(served(), "mirror copy");
}

TEST_F(Originals, UnmountedVolumeIsPassedOverForTheStoredCopy) {
  // Part of the hash is built into the volume's name so that no real mount is likely to match it.
  // The mirror is set to NULL as well, which leaves the stored copy as the one candidate that
  // exists.
  const std::string absent = "/media/ts-absent-volume-" + kHash.substr(0, 8) + "/case";
  v.run("UPDATE cases SET source_dir = ?1, local_mirror_dir = NULL", absent);
  set_raw("a.txt", absent + "/a.txt");
  put(store / "a.txt", "stored copy");
  EXPECT_EQ(served(), "stored copy");
}

TEST_F(Originals, OutsideRootsAndSecretFilesAreNeverServed) {
  testsupport::TempDir elsewhere;
  const auto outside = put(elsewhere / "evidence.txt", "outside");
  put(v.root() / ".deepseek.secret.json", R"({"api_key":"sk-live"})");
  // The upper-case name checks that secret files are recognised whatever the case of their
  // letters.
  put(v.root() / "keys/.MCP_HTTP.SECRET.JSON", R"({"token":"t"})");
  put(v.root() / "inbox/ok.txt", "inside");
  // These three links separate the name from the target. link.txt leads out of the data root and
  // notes.txt leads to a secret file, so both are refused despite their plain names.
  // named.secret.json leads to an ordinary file and is served, because the resolved target
  // decides.
  fs::create_symlink(outside, v.root() / "inbox/link.txt");
  fs::create_symlink(v.root() / ".deepseek.secret.json", v.root() / "inbox/notes.txt");
  fs::create_symlink(v.root() / "inbox/ok.txt", v.root() / "inbox/named.secret.json");
  // Without the case's folders the data root is the only permitted root, so the file elsewhere
  // cannot be reached through one of them.
  v.run("UPDATE cases SET source_dir = NULL, filing_dir = NULL, local_mirror_dir = NULL");
  // An empty qa leaves the transcription report out. Where it is set, the stored path names a
  // missing file, so the report's input is what gets tried.
  struct Case { std::string name, rel, qa, want; };
  const Case cases[] = {
      {"evidence.txt", outside.string(), "", "未找到文书原件文件: evidence.txt"},
      {"evidence.txt", "../" + fs::relative(outside, v.root().parent_path()).string(), "",
       "未找到文书原件文件: evidence.txt"},
      {"link.txt", "inbox/link.txt", "", "未找到文书原件文件: link.txt"},
      {"settings.json", ".deepseek.secret.json", "", "未找到文书原件文件: settings.json"},
      {"notes.txt", "inbox/notes.txt", "", "未找到文书原件文件: notes.txt"},
      {"k.json", "keys/.MCP_HTTP.SECRET.JSON", "", "未找到文书原件文件: k.json"},
      {"q.json", "inbox/none.json", ".deepseek.secret.json", "未找到文书原件文件: q.json"},
      {"named.txt", "inbox/named.secret.json", "", "inside"},
      {"ok.txt", "inbox/none.txt", "inbox/ok.txt", "inside"},
  };
  for (const auto& c : cases) {
    set_raw(c.name, c.rel, "");
    if (!c.qa.empty()) qa_input(c.qa);
    EXPECT_EQ(served(), c.want) << c.rel;
    if (c.want.starts_with("未找到")) {  // nothing is started for a refused original
      EXPECT_EQ(error_of(native_doc::open_doc_in_system_app(v.db(), v.root(), "c1", "d1")), c.want) << c.rel;
    }
    // The report of one case would otherwise stay a candidate for the next.
    v.run("UPDATE documents SET markdown_rel_path = NULL");
  }
}

TEST_F(Originals, NamesAndKinds) {
  const std::string docx = testsupport::read_file(fixture("import/loan.docx"));
  struct Case {
    std::string raw_name;
    std::string file, content;
    std::string want;  // kind|file_name|ext|label, or the message
  };
  // The recorded name decides the kind: Report.DOCX is read as Word although the file is r.bin. If
  // that name has no extension, the file's own one is used; if neither has any, the message shows
  // "(.)". A blank name is replaced by the file's name, and by "original" when that is not valid
  // UTF-8, as with the byte 0xFF.
  const Case cases[] = {
      {"Report.DOCX", "r.bin", docx, "docx|Report.DOCX|docx|OOXML"},
      {"notes.MD", "n.bin", "# 标题\n正文\n", "markdown|notes.MD|md|UTF-8"},
      {"data.TSV", "t.bin", "a\tb\n1\t2\n", "spreadsheet|data.TSV|tsv|UTF-8"},
      {"log.LOG", "l.bin", "", "text|log.LOG|log|UTF-8"},
      {"photo.png", "p.bin", "x", "该格式 (.png) 不属于原生直读电子文档"},
      {"noext", "noext", "x", "该格式 (.) 不属于原生直读电子文档"},
      {"noext", "t.json", "[]", "text|noext|json|UTF-8"},  // the file's own extension stands in
      {"  ", "own.csv", "a,b\n", "spreadsheet|own.csv|csv|UTF-8"},
      {"  ", "\xff.txt", "x", "text|original|txt|UTF-8"},
  };
  for (const auto& c : cases) {
    const auto file = put(v.root() / "inbox" / c.file, c.content);
    set_raw(c.raw_name, "inbox/" + c.file);
    auto r = native_doc::read_doc_native_original(v.db(), v.root(), "c1", "d1");
    const std::string got = r ? r->kind + "|" + r->file_name + "|" + r->ext + "|" + r->encoding_label.value_or("")
                              : r.error();
    EXPECT_EQ(got, c.want) << c.file;
    if (!r) continue;
    // The size is that of the file's bytes, not of the decoded or encoded form.
    EXPECT_EQ(r->file_size, c.content.size());
    const auto j = native_doc::to_json(*r);
    // The reply has the same nine keys for every kind. Content that does not apply is null and not
    // left out, so a caller can test each field without checking for its presence.
    EXPECT_EQ(j.size(), 9u);
    EXPECT_EQ(j["docx_base64"].is_null(), r->kind != "docx");
    EXPECT_EQ(j["sheets"].is_null(), r->kind != "spreadsheet");
    EXPECT_EQ(j["text_content"].is_null(), r->kind != "markdown" && r->kind != "text");
    if (r->kind == "docx") {
      EXPECT_EQ(*r->docx_base64, util::base64_encode(docx));
    }
    if (r->kind == "spreadsheet") {
      EXPECT_EQ(r->sheets->size(), 1u);
    }
    fs::remove(file);
  }
  // Without its source file row the document's title names the original.
  v.run("DELETE FROM raw_files");
  v.run("UPDATE documents SET doc_title = '合同.txt'");
  put(project / "合同.txt", "正文");
  auto r = native_doc::read_doc_native_original(v.db(), v.root(), "c1", "d1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->file_name + "|" + r->kind + "|" + *r->text_content, "合同.txt|text|正文");
}

TEST_F(Originals, WorkbookAndThePagesSourceFile) {
  // d1 itself names no source file now, so r2 can be found only through its page.
  v.run("UPDATE documents SET raw_file_id = NULL");
  v.add_raw("r2", "台账.xlsx", "inbox/台账.xlsx");
  v.add_page({"p1", "d1", 1, "r2"});
  put(v.root() / "inbox/台账.xlsx", testsupport::read_file(fixture("spreadsheets/book.xlsx")));
  auto r = native_doc::read_doc_native_original(v.db(), v.root(), "c1", "d1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->kind, "spreadsheet");
  EXPECT_EQ(r->file_name, "台账.xlsx");
  EXPECT_EQ(r->encoding_label, "Excel Workbook");
  EXPECT_FALSE(r->sheets->empty());
  // d1 exists but belongs to c1; asked for under c2 it must look like an unknown document.
  EXPECT_EQ(error_of(native_doc::read_doc_native_original(v.db(), v.root(), "c2", "d1")),
            "无法查询文书原件记录: Query returned no rows");
}

// A small workbook whose one shared string fills many cells once took all
// memory, and a 600-byte ods whose repeat attributes make 25.6 million cells
// took a gigabyte within the bounds that followed; the reader now answers
// the bound for their size, through the command.
TEST_F(Originals, SmallWorkbookTakingAllMemoryAnswersItsBound) {
  struct Case { const char* name; std::string bytes, error; };
  // In the first workbook 200,000 cells share a 1 MiB string, about 195 GiB of text if each cell
  // is counted in full, so the 32 MiB bound is passed at the 33rd cell. For the ods, 16 cells for
  // each of some 600 bytes would allow about 9,600, so the floor of 2,000,000 applies, and 25.6
  // million cells exceed it.
  const Case cases[] = {
      {"台账.xlsx", testwb::xlsx_reused_string(std::string(1u << 20, 'a'), 200'000),
       "无法打开电子表格: 单元格文字过多（合计超过 32 MiB：上限为文件大小的 100 倍，至少 32 MiB）"},
      {"台账.ods", testwb::ods_repeated_into_millions(),
       "无法打开电子表格: 单元格与合并区域过多（合计超过 2000000 个：上限为文件每字节 16 个，至少 2000000 个）"},
  };
  v.run("UPDATE documents SET raw_file_id = NULL");
  // Name and path are placeholders that each case overwrites before it reads.
  v.add_raw("r2", "台账", "inbox/台账");
  v.add_page({"p1", "d1", 1, "r2"});
  for (const auto& c : cases) {
    v.run("UPDATE raw_files SET file_name = ?1, file_rel_path = ?2 WHERE id = 'r2'", std::string(c.name),
          "inbox/" + std::string(c.name));
    put(v.root() / "inbox" / c.name, c.bytes);
    // Going through the command table shows that the bound reaches the caller as an ordinary error
    // message.
    Commands commands(v.root(), v.db());
    auto r = commands.call("read_doc_native_original", {{"caseId", "c1"}, {"docId", "d1"}});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

// Makes a file of exactly the given size without writing its bulk: ftruncate leaves a hole that
// reads as zero bytes, and the tail is written after it. The size must not be smaller than the
// tail, since the subtraction is unsigned. The folder has to exist already.
fs::path sparse(const fs::path& p, std::uint64_t size, const std::string& tail = "") {
  int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size - tail.size())), 0);
  if (!tail.empty()) {
    ::lseek(fd, 0, SEEK_END);
    EXPECT_EQ(::write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
  }
  ::close(fd);
  return p;
}

TEST_F(Originals, WordUpToSixtyFourMebibytesAndTextCutAtThirtyTwo) {
  fs::create_directories(v.root() / "inbox");
  struct Case { std::string name; std::uint64_t size; std::string tail, want; };
  // Word is accepted at the bound itself and refused one byte above it, where the rounded message
  // still says 64.0 MB. For the text file the four tail bytes begin exactly at its bound, so
  // decoding them at all would spoil the UTF-8 result.
  const Case cases[] = {
      {"w.docx", native_doc::kMaxDocxBytes, "", "docx"},
      {"w.docx", native_doc::kMaxDocxBytes + 1, "", "Word 原件体积过大 (64.0 MB)"},
      // The bytes past 32 MiB are invalid UTF-8 and never looked at.
      {"t.txt", native_doc::kMaxDecodedTextBytes + 4, "\xff\xfe\xff\n", "text"},
  };
  for (const auto& c : cases) {
    sparse(v.root() / "inbox" / c.name, c.size, c.tail);
    set_raw(c.name, "inbox/" + c.name);
    auto r = native_doc::read_doc_native_original(v.db(), v.root(), "c1", "d1");
    ASSERT_EQ(r ? r->kind : r.error(), c.want);
    if (!r) continue;
    EXPECT_EQ(r->file_size, c.size);
    if (r->kind == "docx") {
      // Base64 turns every started group of 3 bytes into 4 characters. For 67,108,864 bytes that
      // is 22,369,622 groups and 89,478,488 characters.
      EXPECT_EQ(r->docx_base64->size(), (c.size + 2) / 3 * 4);
    }
    if (r->kind == "text") {
      // The text is cut at the bound while file_size above still gives the whole file, so a reader
      // can tell that something is missing.
      EXPECT_EQ(r->text_content->size(), native_doc::kMaxDecodedTextBytes);
      EXPECT_EQ(r->encoding_label, "UTF-8");
      // The kept part is all zero bytes. The one newline sits in the tail beyond the cut, so a
      // single line is counted.
      EXPECT_EQ(r->line_count, 1u);
    }
    fs::remove(v.root() / "inbox" / c.name);
  }
}

TEST_F(Originals, JsonShownIndentedWithSortedKeysWhenItCanBe) {
  // 300 nested arrays go past the depth that is still formatted, and 256 are just within it. The
  // first text must come back unchanged, the second indented.
  std::string deep(300, '[');
  deep += std::string(300, ']');
  std::string edge(256, '[');
  edge += std::string(256, ']');
  struct Case { std::string content, want_text; std::uint64_t lines; };
  // Keys come out sorted, so "a" precedes "b" and "b2". Of two equal keys the last value wins.
  // Text that does not parse is shown as it stands, including its final newline, whereas a lone
  // JSON string is valid and loses the blanks around it.
  const Case cases[] = {
      {R"({"b":[1,{"d":null,"c":"中"}],"a":{},"b2":[]})",
       "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"c\": \"中\",\n      \"d\": null\n    }\n  ],\n"
       "  \"b2\": []\n}",
       11},
      {R"({"a":1,"a":2})", "{\n  \"a\": 2\n}", 3},
      {"{\"b\":1,\n", "{\"b\":1,\n", 1},
      {"  \"只是文本\"  \n", "\"只是文本\"", 1},
      {deep, deep, 1},
  };
  for (const auto& c : cases) {
    put(v.root() / "inbox/x.json", c.content);
    set_raw("x.json", "inbox/x.json");
    auto r = native_doc::read_doc_native_original(v.db(), v.root(), "c1", "d1");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->kind, "text");
    EXPECT_EQ(*r->text_content, c.want_text);
    EXPECT_EQ(r->line_count, c.lines);
  }
  auto at_edge = native_doc::pretty_json_bounded(edge);
  ASSERT_TRUE(at_edge.has_value());
  // 255 opening brackets, the innermost empty pair on one line, and 255 closing brackets make 511
  // lines.
  EXPECT_EQ(native_doc::count_lines(*at_edge), 511u);
}

// Pretty-printing a JSON original had no bound: a deeply indented document
// grew quadratically far past what the reader can take.
TEST(PrettyJson, IndentedFormOverTheBoundWasBuiltWhole) {
  // The numbers sit 200 levels deep, within the 256 that can be formatted, so depth is not what
  // stops this text. Indented by two spaces a level, each takes about 403 bytes with its comma and
  // newline. The 200,001 zeros would thus grow from about 400 KB to about 80 MB.
  std::string text(200, '[');
  text += "0";
  for (int i = 0; i < 200'000; ++i) text += ",0";
  text += std::string(200, ']');
  // The input itself is small, so the refusal has to come from the size of the output.
  ASSERT_LT(text.size(), 1u << 20);
  EXPECT_EQ(native_doc::pretty_json_bounded(text), std::nullopt);
}

TEST(LineCount, TextLines) {
  // A newline ends a line and does not start another, so "a" and "a\n" both count 1 and "a\n\n"
  // counts 2. An empty text has no lines, and a carriage return before the newline adds none.
  struct Case { std::string text; std::uint64_t lines; };
  for (const auto& c : {Case{"", 0}, {"a", 1}, {"a\n", 1}, {"\n", 1}, {"a\r\nb", 2}, {"a\n\n", 2}, {"a\nb\nc", 3}})
    EXPECT_EQ(native_doc::count_lines(c.text), c.lines) << c.text;
}

}  // namespace
