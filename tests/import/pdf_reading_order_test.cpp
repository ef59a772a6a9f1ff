// PDF text layers stored in reading order through the real vision runner:
// columns of running text one after another, table rows whole, and pages
// of one column exactly as their layout text gives them.
#include <gtest/gtest.h>

#include <numeric>
#include <regex>

#include "import/import_fixture.h"
#include "support/fixture_script.h"

namespace {

using namespace importtest;
using sidecar::ItemCompleted;

// layouts.pdf drawn by tests/fixtures/import/make_layouts.py (its pages are
// described there), once per test binary.
fs::path layouts_pdf() {
  static testsupport::TempDir dir;
  static const bool drawn = testsupport::run_fixture_script("/usr/bin/python3", "import/make_layouts.py", dir.path());
  EXPECT_TRUE(drawn) << "the layout test pages could not be drawn";
  return dir.path() / "layouts.pdf";
}

// The stored blocks of page `n`, in order.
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

class PdfReadingOrder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new EngineRoot;
    const auto src = root_->root() / "inbox" / "layouts.pdf";
    fs::create_directories(src.parent_path());
    fs::copy_file(layouts_pdf(), src);
    Recorder rec;
    auto outcome = sidecar::run_single_item(root_->request(src, root_->vision_runner(), R"({"options":{"dpi":72}})"),
                                            rec.fn());
    ASSERT_NE(as<ItemCompleted>(outcome), nullptr) << rec.dump();
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  static EngineRoot* root_;
};
EngineRoot* PdfReadingOrder::root_ = nullptr;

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
      {4,
       {"LOAN AGREEMENT\nBeijing, 1 March 2021",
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
        "Lender (signature): Borrower (signature):", "Date: 2021-03-01 Date: 2021-03-01"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(page_blocks(*root_, c.page), c.blocks);
  }
}

}  // namespace
