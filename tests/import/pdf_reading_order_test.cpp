// PDF text layers stored in reading order through the real vision runner:
// columns of running text and columns of short entries one after another,
// table rows whole, and pages of one column exactly as their layout text
// gives them; and ts-pdf-words, which reads them for the runner.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numeric>
#include <regex>
#include <sstream>

#include "import/import_fixture.h"
#include "proc_util/io.h"
#include "proc_util/process.h"
#include "support/char_errors.h"
#include "support/fixture_script.h"
#include "support/ocr_pages.h"

namespace {

using namespace importtest;
using sidecar::ItemCompleted;

// The files drawn by tests/fixtures/import/make_layouts.py (their pages are
// described there), once per test binary.
fs::path drawn(const std::string& name) {
  static testsupport::TempDir dir;
  static const bool done = testsupport::run_fixture_script("/usr/bin/python3", "import/make_layouts.py", dir.path());
  EXPECT_TRUE(done) << "the layout test pages could not be drawn";
  return dir.path() / name;
}

fs::path layouts_pdf() { return drawn("layouts.pdf"); }

// What pdftotext reads on page `n` of `pdf` with `options` (a crop, -layout).
std::string pdftotext(const fs::path& pdf, int n, std::vector<std::string> options) {
  proc_util::Command cmd("pdftotext");
  cmd.args = std::move(options);
  cmd.args.insert(cmd.args.end(), {"-f", std::to_string(n), "-l", std::to_string(n), "-enc", "UTF-8", pdf.string(), "-"});
  cmd.in = proc_util::Stdio::Null;
  cmd.out = proc_util::Stdio::Pipe;
  cmd.err = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(cmd);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error());
  if (!child) return {};
  auto out = proc_util::collect(*child, "");
  EXPECT_TRUE(out && out->status.success()) << (out ? out->err : out.error());
  return out ? out->out : std::string();
}

// The page's left half followed by its right half, as pdftotext crops them.
std::string halves(const fs::path& pdf, int n) {
  return pdftotext(pdf, n, {"-x", "0", "-y", "0", "-W", "298", "-H", "842"}) +
         pdftotext(pdf, n, {"-x", "298", "-y", "0", "-W", "297", "-H", "842"});
}

// How far `text` agrees with `reference`, characters compared with white
// space removed: 1 less their edit distance over the longer one's length.
double agreement(const std::string& reference, const std::string& text) {
  const auto a = testsupport::comparable_text(reference, true);
  const auto b = testsupport::comparable_text(text, true);
  return 1.0 - double(testsupport::edit_distance(a, b)) / double(std::max<std::size_t>({a.size(), b.size(), 1}));
}

// The stored blocks of page `n`, in order (the vault holds one document).
std::vector<std::string> page_blocks(const EngineRoot& e, int n) {
  std::vector<std::string> out;
  auto c = db::open_conn(e.db_path());
  EXPECT_TRUE(c) << c.error();
  if (!c) return out;
  auto st = c->query("SELECT b.content_text FROM blocks b JOIN pages p ON p.id = b.page_id "
                     "WHERE p.seq_page_num = ?1 ORDER BY b.block_index", n);
  EXPECT_TRUE(st) << st.error();
  while (st) {
    auto row = st->step();
    EXPECT_TRUE(row) << row.error();
    if (!row || !*row) break;
    out.push_back(st->get<std::string>(0));
  }
  return out;
}

// The sentence numbers "(n)" or "（n）" of blocks, in the order they stand.
std::vector<int> sentence_numbers(const std::vector<std::string>& blocks) {
  static const std::regex mark(R"((?:\(|（)(\d+)(?:\)|）))");
  std::vector<int> out;
  for (const auto& b : blocks)
    for (std::sregex_iterator m(b.begin(), b.end(), mark), end; m != end; ++m) out.push_back(std::stoi((*m)[1]));
  return out;
}

std::vector<int> one_to(int n) {
  std::vector<int> v(n);
  std::iota(v.begin(), v.end(), 1);
  return v;
}

std::string joined(const std::vector<std::string>& blocks) {
  std::string out;
  for (const auto& b : blocks) out += b + "\n";
  return out;
}

// Imports `pdf` into `e` through the vision runner as an import runs it.
sidecar::ItemOutcome import_pdf(const EngineRoot& e, const fs::path& pdf, Recorder& rec) {
  const auto src = e.root() / "inbox" / pdf.filename();
  fs::create_directories(src.parent_path());
  fs::copy_file(pdf, src);
  return sidecar::run_single_item(e.request(src, e.vision_runner(), R"({"options":{"dpi":72}})"), rec.fn());
}

// The blocks of the single-column agreement (page 4 of layouts.pdf), as
// its layout text alone gives them.
const std::vector<std::string> kAgreement = {
    "LOAN AGREEMENT\nBeijing, 1 March 2021",
    "The parties signed the loan agreement in Beijing on the first of March. The lender paid the whole principal "
    "into\nthe account the borrower named. Interest ran at six percent a year from the day of payment. The "
    "borrower\nrepaid the first instalment on time.",
    "No later instalment was paid although the lender asked for it twice in writing. The lender then gave notice "
    "that\nthe whole debt was due. The borrower answered that the account statements were wrong. The court heard "
    "both\nparties and their witnesses in open session. A bank officer confirmed each transfer from the ledger of "
    "the\nbranch.",
    "1. The lender lends the borrower 100,000 yuan.\n2. The borrower repays the loan within one year.\n"
    "3. Interest is six percent a year.",
    // The party block: lines of labelled fields side by side, not columns of running text.
    "Lender: Zhang San Trading Co., Ltd. Borrower: Li Si Holdings Ltd.\n"
    "Address: 88 Jianguo Road, Beijing Address: 1 Bund Street, Shanghai\n"
    "Represented by: Zhang San, director Represented by: Li Si, chairman\n"
    "Telephone: 010-6500 1234 Telephone: 021-6321 5678\n"
    "Bank account: 6222 0200 1234 5678 Bank account: 6217 0000 8765 4321",
    "Lender (signature): Borrower (signature):", "Date: 2021-03-01 Date: 2021-03-01"};

// The drawn PDF `Name` imported once for the tests of a suite, into root_.
template <const char* Name>
class ImportedOnce : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new EngineRoot;
    Recorder rec;
    const auto outcome = import_pdf(*root_, drawn(Name), rec);
    ASSERT_NE(as<ItemCompleted>(outcome), nullptr) << rec.dump();
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  static inline EngineRoot* root_ = nullptr;
};

constexpr char kLayouts[] = "layouts.pdf";
constexpr char kBook[] = "book.pdf";

class PdfReadingOrder : public ImportedOnce<kLayouts> {};

TEST_F(PdfReadingOrder, ColumnsOfRunningTextAreStoredOneAfterAnother) {
  const struct {
    int page;
    std::string title, footer;
    int sentences;
  } cases[] = {
      {1, "A Sample Document with Two Columns", "1", 45},
      // Lines of both columns on the same baselines, paragraph gaps level.
      {2, "两栏排版的判决摘要", "1", 63},
      // Over a table, which keeps its rows.
      {5, "Findings of the Tribunal", "2", 18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    const auto blocks = page_blocks(*root_, c.page);
    ASSERT_GE(blocks.size(), 3u);
    EXPECT_EQ(blocks.front(), c.title);
    EXPECT_EQ(blocks.back(), c.footer);
    EXPECT_EQ(sentence_numbers(blocks), one_to(c.sentences));
  }
  const auto mixed = page_blocks(*root_, 5);
  EXPECT_EQ(mixed[mixed.size() - 3], "Table 1: payments received");
  EXPECT_EQ(mixed[mixed.size() - 2],
            "Date Payer Purpose Amount\n2021-03-01 Zhang San First instalment 1,000.00\n"
            "2021-04-01 Zhang San Second instalment 2,500.00\n2021-05-15 Li Si Interest 312.40\n"
            "2021-06-30 Zhang San Final payment 10,000.00");
}

TEST_F(PdfReadingOrder, TablesAndSingleColumnPagesKeepTheirLayoutText) {
  // What the layout text alone stored before columns were read apart.
  const struct {
    int page;
    std::vector<std::string> blocks;
  } cases[] = {
      {3,
       {"Schedule of payments", "The borrower paid the following amounts to the lender under the agreement.",
        "Date Payer Purpose Amount", "2021-03-01 Zhang San First instalment 1,000.00",
        "2021-04-01 Zhang San Second instalment 2,500.00", "2021-05-15 Li Si Interest 312.40",
        "2021-06-30 Zhang San Final payment 10,000.00", "Signed by both parties on 2021-07-01.",
        "Claims and findings",
        // Cells of running text, read row by row: their row gaps stand level.
        "The lender claims the unpaid principal of 97,500 The principal is owed: the bank records show every\n"
        "yuan with the interest agreed in the contract. transfer and no repayment after March.",
        "The lender claims the cost of two written reminders Not allowed: the contract puts the cost of reminders\n"
        "sent by registered post. on neither party.",
        "The borrower asks that the bank statements be set Refused: the bank officer confirmed each entry from\n"
        "aside as wrong. the ledger of the branch."}},
      {4, kAgreement},
      // Short cells as far apart as a list's columns, rows level, some cells empty.
      {8,
       {"Witnesses heard",
        "Witness Heard on\nZhang San 2021-05-10\nLi Si 2021-05-10\nWang Wu\nZhao Liu 2021-05-12\nQian Qi 2021-05-12\n"
        "Sun Ba\nZhou Jiu 2021-06-01\nWu Shi 2021-06-01\nZheng Yi 2021-06-03\nFeng Er\nChen Yu 2021-06-07"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(page_blocks(*root_, c.page), c.blocks);
  }
}

TEST_F(PdfReadingOrder, ColumnsOfShortEntriesAreStoredOneAfterAnotherNotInterleaved) {
  // An index whose columns drift off each other's baselines, a glossary on
  // one grid with its groups ending at other heights: their layout text,
  // which was stored before, runs across both columns line by line.
  for (int page : {6, 7}) {
    SCOPED_TRACE(page);
    const auto reference = halves(layouts_pdf(), page);
    EXPECT_LT(agreement(reference, pdftotext(layouts_pdf(), page, {"-layout"})), 0.9);
    EXPECT_GE(agreement(reference, joined(page_blocks(*root_, page))), 0.9);
  }
  const auto index = page_blocks(*root_, 6);
  ASSERT_GE(index.size(), 3u);
  EXPECT_EQ(index[1], "A\nAbbildung, 12\nlineare, 13\nstetige, 41\nabgeschlossen, 45, 67\nAbleitung, 23\naffine, 107\n"
                      "Atlas, 88");
  EXPECT_EQ(index.back(), "T\nTangentialraum, 89\nTorsion, 34\nTorus, 83");
  const auto glossary = page_blocks(*root_, 7);
  ASSERT_GE(glossary.size(), 2u);
  EXPECT_EQ(glossary[1], "保证 guarantee\n被告 defendant\n本金 principal\n驳回 dismissal");
}

// Pages of a book (book.pdf, drawn by make_layouts.py): its list of symbols,
// two four-column tables and formulas under two columns of text.
class PdfReadingOrderOfBook : public ImportedOnce<kBook> {};

// The layout text of page `n` of book.pdf, of its left half then its right half.
std::string layout_halves(int n) {
  return pdftotext(drawn(kBook), n, {"-layout", "-x", "0", "-y", "0", "-W", "298", "-H", "842"}) +
         pdftotext(drawn(kBook), n, {"-layout", "-x", "298", "-y", "0", "-W", "297", "-H", "842"});
}

TEST_F(PdfReadingOrderOfBook, EntriesOfASymbolAndItsMeaningInTwoColumnsAreReadColumnByColumn) {
  // Each entry's symbol and meaning a gap apart: the layout text runs the
  // left column's heading into the right column's first entry.
  const auto reference = layout_halves(1);
  EXPECT_LT(agreement(reference, pdftotext(drawn(kBook), 1, {"-layout"})), 0.9);
  const auto blocks = page_blocks(*root_, 1);
  EXPECT_GE(agreement(reference, joined(blocks)), 0.9);
  ASSERT_GE(blocks.size(), 5u);
  EXPECT_EQ(blocks[1], "Mengenoperationen\nA ∪ B Vereinigung\nA ∩ B Durchschnitt\nA \\ B Differenz\n"
                       "A × B kartesisches Produkt\nP(X) Potenzmenge\n|A| Mächtigkeit");
  EXPECT_EQ(blocks[4], "Perm(X) Permutationsgruppe\nSn symmetrische Gruppe\nAn alternierende Gruppe\n"
                       "GL(n) allgemeine lineare Gruppe\nSL(n) spezielle lineare Gruppe\nO(n) orthogonale Gruppe\n"
                       "SO(n) spezielle orthogonale Gruppe");
}

TEST_F(PdfReadingOrderOfBook, FourColumnTablesKeepTheirRows) {
  // Halves that do not share their column offsets (a ledger), and evenly
  // spaced columns whose halves share them but stand no further apart than
  // the columns inside each (the gap between the spans alone is wider).
  const auto text = joined(page_blocks(*root_, 2));
  for (const char* row : {"\n2021-03-01 Zhang San First instalment 1,000.00\n", "\nLi Si 312.40\n",
                          "\nZhang San Trading Co. 2021-05-10 Li Si Holdings Ltd. 2021-05-11\n",
                          "\nWu Shi Insurance 2021-06-03\n", "\nZheng Yi Securities 2021-06-07 Feng Er Leasing\n"}) {
    EXPECT_NE(text.find(row), std::string::npos) << row << "\nin\n" << text;
  }
}

TEST_F(PdfReadingOrderOfBook, FormulasUnderColumnsKeepTheOrderOfTheirLayoutText) {
  // A sum's upper limit beside a fraction's numerator stays on a line of
  // its own, as the layout text sets it, instead of joining the numerator.
  const auto blocks = page_blocks(*root_, 3);
  EXPECT_EQ(sentence_numbers(blocks), one_to(18));
  const auto layout = pdftotext(drawn(kBook), 3, {"-layout"});
  const auto formulas = testsupport::comparable_text(layout.substr(layout.find("κ")), true);
  const auto stored = testsupport::comparable_text(joined(blocks), true);
  ASSERT_GE(stored.size(), formulas.size());
  EXPECT_TRUE(stored.ends_with(formulas)) << joined(blocks);
}

// Each page is read on its own: one of a single column among pages of
// columns keeps its layout text, and the pages after it their columns.
TEST(PdfReadingOrderStretches, PagesOfColumnsAroundASingleColumnPageAreReadAsColumnsAndItKeepsItsLayoutText) {
  EngineRoot e;
  Recorder rec;
  const auto outcome = import_pdf(e, drawn("stretches.pdf"), rec);
  auto done = as<ItemCompleted>(outcome);
  ASSERT_NE(done, nullptr) << rec.dump();
  EXPECT_EQ(done->pages, 11u);
  for (int page : {1, 8, 9, 11}) {
    SCOPED_TRACE(page);
    const auto blocks = page_blocks(e, page);
    ASSERT_GE(blocks.size(), 3u);
    EXPECT_EQ(blocks.front(), "A Sample Document with Two Columns");
    EXPECT_EQ(sentence_numbers(blocks), one_to(45));
  }
  EXPECT_EQ(page_blocks(e, 10), kAgreement);
}

// pdftotext gives a page it cannot load the words of the page before it
// when asked for word boxes: such a page is missing, not a copy. (Past the
// lost object poppler closes up the pages: the one it cannot load is the last.)
TEST(PdfReadingOrderStretches, AMissingPageAmongColumnPagesFailsNamingItInsteadOfRepeatingThePageBefore) {
  EngineRoot e;
  Recorder rec;
  const auto outcome = import_pdf(e, drawn("stretches_damaged.pdf"), rec);
  auto failed = as<sidecar::ItemFailure>(outcome);
  ASSERT_NE(failed, nullptr) << rec.dump();
  EXPECT_EQ(failed->code, "PDF_PAGES_UNREADABLE");
  EXPECT_EQ(failed->text, "PDF 文件第 11 页无法读取（共 11 页，文件可能已损坏）");
  EXPECT_EQ(e.count("SELECT COUNT(*) FROM pages"), 0);
}

testsupport::OcrRun words_tool(const std::vector<std::string>& args) {
  const char* tool = std::getenv("TS_PDF_WORDS");
  const char* build = std::getenv("TESSORIN_BUILD_DIR");
  return testsupport::run_program(tool ? tool : std::string(build ? build : ".") + "/ts-pdf-words", args);
}

struct Line {
  double x0, y0, x1, y1;
  std::int32_t chars;
  std::string text;
  bool operator==(const Line&) const = default;
};

struct WordsPage {
  std::vector<Line> lines;
  std::vector<double> widths, heights;
  std::vector<std::int32_t> chars;
  bool operator==(const WordsPage&) const = default;
};

std::ostream& operator<<(std::ostream& os, const WordsPage& p) {
  for (const auto& l : p.lines) os << l.x0 << " " << l.y0 << " " << l.x1 << " " << l.y1 << " " << l.text << "\n";
  return os << p.widths.size() << " words";
}

// The tool's output read as its header comment lays it out: {page: lines and words}.
std::map<int, WordsPage> decode_words(const std::string& out) {
  std::map<int, WordsPage> pages;
  std::size_t at = 0;
  auto take = [&](auto& values, std::size_t n) {
    values.resize(n);
    const std::size_t size = n * sizeof(values[0]);
    if (at + size > out.size()) return false;
    std::memcpy(values.data(), out.data() + at, size);
    at += size;
    return true;
  };
  while (at < out.size()) {
    std::vector<std::int32_t> head, chars;
    std::vector<double> x0, y0, x1, y1;
    WordsPage page;
    if (!take(head, 4) || !take(x0, head[1]) || !take(y0, head[1]) || !take(x1, head[1]) || !take(y1, head[1]) ||
        !take(chars, head[1]) || !take(page.widths, head[2]) || !take(page.heights, head[2]) ||
        !take(page.chars, head[2]) || at + head[3] > out.size()) {
      ADD_FAILURE() << "output cut short";
      break;
    }
    std::istringstream texts(out.substr(at, head[3]));
    at += head[3];
    std::string text;
    for (std::size_t i = 0; i < x0.size() && std::getline(texts, text); ++i)
      page.lines.push_back({x0[i], y0[i], x1[i], y1[i], chars[i], text});
    EXPECT_EQ(page.lines.size(), x0.size());
    pages[head[0]] = std::move(page);
  }
  return pages;
}

// The same from the word rows of `pdftotext -tsv`: a line's words left to
// right, its box holding theirs, each word's right edge its left plus its width.
std::map<int, WordsPage> tsv_words(const fs::path& pdf) {
  struct Word {
    double x0, y0, x1, y1;
    std::string text;
  };
  std::map<int, std::vector<std::vector<Word>>> lines;
  std::vector<std::vector<Word>>* page = nullptr;
  std::istringstream rows(testsupport::run_program("pdftotext", {"-tsv", "-enc", "UTF-8", pdf.string(), "-"}).out);
  for (std::string row; std::getline(rows, row);) {
    std::vector<std::string> cells;
    std::istringstream split(row);
    for (std::string cell; std::getline(split, cell, '\t');) cells.push_back(cell);
    if (cells.size() != 12) continue;
    auto number = [&](int i) { return std::strtod(cells[i].c_str(), nullptr); };
    if (cells[0] == "1") page = number(8) > 0 && number(9) > 0 ? &lines[std::stoi(cells[1])] : nullptr;
    if (!page) continue;
    if (cells[0] == "4") page->emplace_back();
    if (cells[0] == "5" && !page->empty())
      page->back().push_back({number(6), number(7), number(6) + number(8), number(7) + number(9), cells[11]});
  }
  std::map<int, WordsPage> pages;
  for (auto& [n, page_lines] : lines) {
    WordsPage& out = pages[n];
    for (auto& words : page_lines) {
      if (words.empty()) continue;
      std::stable_sort(words.begin(), words.end(), [](const Word& a, const Word& b) { return a.x0 < b.x0; });
      Line line{words[0].x0, words[0].y0, words[0].x1, words[0].y1, 0, ""};
      for (const auto& w : words) {
        line.x0 = std::min(line.x0, w.x0);
        line.y0 = std::min(line.y0, w.y0);
        line.x1 = std::max(line.x1, w.x1);
        line.y1 = std::max(line.y1, w.y1);
        const auto chars = std::int32_t(std::ranges::count_if(w.text, [](char c) { return (c & 0xC0) != 0x80; }));
        line.chars += chars;
        line.text += (line.text.empty() ? "" : " ") + w.text;
        out.widths.push_back(w.x1 - w.x0);
        out.heights.push_back(w.y1 - w.y0);
        out.chars.push_back(chars);
      }
      out.lines.push_back(line);
    }
  }
  return pages;
}

TEST(PdfWordsTool, GivesTheLinesAndWordBoxesOfPdftotextsWordRows) {
  for (const char* name : {"layouts.pdf", "stretches.pdf"}) {
    SCOPED_TRACE(name);
    const auto run = words_tool({"--words", drawn(name).string(), "1", "99"});
    ASSERT_EQ(run.code, 0) << run.err;
    const auto expected = tsv_words(drawn(name));
    EXPECT_EQ(expected.size(), std::string(name) == "layouts.pdf" ? 8u : 11u);
    EXPECT_EQ(decode_words(run.out), expected);
  }
}

// The tool's page texts: {page: text}.
std::map<int, std::string> decode_texts(const std::string& out) {
  std::map<int, std::string> pages;
  std::size_t at = 0;
  while (at < out.size()) {
    std::int32_t head[2];
    if (at + sizeof head > out.size()) break;
    std::memcpy(head, out.data() + at, sizeof head);
    at += sizeof head;
    if (head[1] < 0 || at + std::size_t(head[1]) > out.size()) break;
    pages[head[0]] = out.substr(at, head[1]);
    at += head[1];
  }
  EXPECT_EQ(at, out.size()) << "output cut short";
  return pages;
}

// One reading of each page gives both texts: a page without columns side by
// side exactly as pdftotext's layout text (each page of it ends with a form
// feed), one with them in reading order (what the runner stores of them is
// looked at above).
TEST(PdfWordsTool, GivesTheLayoutTextOfPagesWithoutColumnsAndTheReadingOrderOfPagesWithThem) {
  const auto run = words_tool({drawn("layouts.pdf").string(), "1", "8"});
  ASSERT_EQ(run.code, 0) << run.err;
  const auto texts = decode_texts(run.out);
  ASSERT_EQ(texts.size(), 8u);
  for (int page : {3, 4, 8}) {
    SCOPED_TRACE(page);
    EXPECT_EQ(texts.at(page) + "\f", pdftotext(layouts_pdf(), page, {"-layout"}));
  }
  for (int page : {1, 2, 5, 6, 7}) {
    SCOPED_TRACE(page);
    EXPECT_NE(texts.at(page) + "\f", pdftotext(layouts_pdf(), page, {"-layout"}));
  }
}

TEST(PdfWordsTool, ListsThePagesPopplerCanLoadAndRefusesWhatItCannotRead) {
  testsupport::TempDir dir;
  const auto not_pdf = dir.write("note.pdf", "not a PDF");
  const std::string usage = "usage: ts-pdf-words [--words] FILE FIRST LAST\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;  // 2 with the usage on standard error; poppler may complain of the file
    std::vector<int> pages;
  } cases[] = {
      {"pages past the end", {drawn("layouts.pdf").string(), "7", "20"}, 0, {7, 8}},
      {"words of pages past the end", {"--words", drawn("layouts.pdf").string(), "7", "20"}, 0, {7, 8}},
      // Past the lost object poppler closes up the pages: the last cannot be loaded.
      {"a page lost", {drawn("stretches_damaged.pdf").string(), "9", "11"}, 0, {9, 10}},
      {"no PDF", {not_pdf.string(), "1", "1"}, 1, {}},
      {"no file", {(dir.path() / "gone.pdf").string(), "1", "1"}, 1, {}},
      {"last before first", {drawn("layouts.pdf").string(), "3", "2"}, 2, {}},
      {"no page number", {drawn("layouts.pdf").string(), "1", "x"}, 2, {}},
      {"no range", {drawn("layouts.pdf").string()}, 2, {}},
      {"words without a file", {"--words"}, 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = words_tool(c.args);
    EXPECT_EQ(run.code, c.code) << run.err;
    std::vector<int> pages;
    if (c.args[0] == "--words")
      for (const auto& [n, page] : decode_words(run.out)) pages.push_back(n);
    else
      for (const auto& [n, text] : decode_texts(run.out)) pages.push_back(n);
    EXPECT_EQ(pages, c.pages);
    if (c.code == 2) {
      EXPECT_EQ(run.err, usage);
    }
  }
}

}  // namespace
