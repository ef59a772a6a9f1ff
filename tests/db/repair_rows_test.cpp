/*
 * Seeds a temporary vault with rows, runs a repair function on them and compares the stored result
 * as text. The base fixture creates the schema and the case `case_1`; the derived fixtures add
 * writers and readers for verification items and for filing folders. Helpers write and read
 * through short-lived connections of their own, so a repair sees committed rows and a check sees
 * what the repair committed. Expected values are columns joined with '|' in the order the reader
 * selects them. One test needs no vault and checks a text predicate directly.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "db/repair.h"
#include "vault_fixture.h"

namespace {
namespace fs = std::filesystem;
using dbtest::Vault;

// doc() here and item() in the stamp fixture write 'case_1' as a literal case_id, so the row
// inserted in SetUp must keep that id.
class RepairRows : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no repair runs against a
    // vault without its tables.
    ASSERT_TRUE(db::ensure_schema(v.db(), v.root()));
    v.exec("INSERT INTO cases (id, name) VALUES ('case_1', '甲')");
  }
  // One document: id, raw file, type, page_start, party, reason, role, evidence_no, bundle_parent.
  void doc(const std::string& id, const std::optional<std::string>& raw, const std::optional<std::string>& type,
           std::optional<std::int64_t> page_start, const std::optional<std::string>& party,
           const std::string& reason = "", const std::string& role = "", const std::string& evidence_no = "",
           const std::string& bundle = "") {
    auto c = v.conn();
    // An empty optional is stored as NULL and an empty string as ''. The repairs are tested with
    // both, so the two must not be merged here.
    auto r = c.execute(
        "INSERT INTO documents (id, case_id, raw_file_id, doc_type, page_start, submitting_party, party_reason, "
        "material_role, evidence_no, bundle_parent) VALUES (?1, 'case_1', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        id, raw, type, page_start, party, reason, role, evidence_no, bundle);
    // ASSERT_TRUE returns from this helper alone; the calling test is marked failed but goes on
    // with its next line.
    ASSERT_TRUE(r) << r.error();
  }
  std::string fields(const std::string& id) {
    // The party is the one column shown as 'NULL' when unset. In SQLite one NULL operand makes the
    // whole concatenation NULL, so the other three must hold text, which doc() sees to with its ''
    // defaults.
    return v.text("SELECT COALESCE(submitting_party, 'NULL') || '|' || party_reason || '|' || material_role || '|' || "
                  "evidence_no FROM documents WHERE id = '" + id + "'");
  }
  Vault v;
};

TEST_F(RepairRows, SignatureHitAttributionIsCleared) {
  // Goes from "plaintiff|落款命中：原告公司|submitted_evidence|" to "|||": the party ends as an empty
  // string, not NULL. The phrase counts both alone and with text after it, as the next two rows
  // show.
  doc("d_sig", "raw_x", "contract", 1, "plaintiff", "落款命中：原告公司", "submitted_evidence");
  // The role 'submitted_evidence' is cleared along with the attribution, but another role such as
  // 'reference' survives.
  doc("d_role", "raw_x", "contract", 1, "plaintiff", "落款命中", "reference");
  doc("d_null_type", "raw_x", std::nullopt, 1, "defendant", "落款命中X", "submitted_evidence");
  // Kept in a raw file of its own: an evidence list with a party inside raw_x would hand that
  // party to the contracts there and hide the clearing.
  doc("d_list", "raw_list", "evidence_list", 1, "plaintiff", "落款命中", "submitted_evidence");
  // A bundle parent protects the row, although type, reason and role equal those of rows that are
  // cleared.
  doc("d_bundle", "raw_x", "contract", 1, "plaintiff", "落款命中", "submitted_evidence", "", "bundle_1");
  doc("d_other", "raw_x", "contract", 1, "plaintiff", "人工指定", "submitted_evidence");
  auto c = v.conn();
  db::heal_document_party_fields(c);
  EXPECT_EQ(fields("d_sig"), "|||");
  EXPECT_EQ(fields("d_role"), "||reference|");
  EXPECT_EQ(fields("d_null_type"), "|||");
  EXPECT_EQ(fields("d_list"), "plaintiff|落款命中|submitted_evidence|");
  EXPECT_EQ(fields("d_bundle"), "plaintiff|落款命中|submitted_evidence|");
  EXPECT_EQ(fields("d_other"), "plaintiff|人工指定|submitted_evidence|");
}

// The number is emptied on lists, pleadings and court notices and kept on the contract. None of
// these rows has a raw file, so no catalogue applies and the NULL party must stay NULL.
TEST_F(RepairRows, CatalogueNumbersOnlyOnEvidence) {
  doc("d_list", std::nullopt, "evidence_list", 1, std::nullopt, "", "", "1");
  doc("d_plead", std::nullopt, "pleading", 1, std::nullopt, "", "", "2");
  doc("d_notice", std::nullopt, "court_notice", 1, std::nullopt, "", "", "3");
  doc("d_ev", std::nullopt, "contract", 1, std::nullopt, "", "", "4");
  auto c = v.conn();
  db::heal_document_party_fields(c);
  EXPECT_EQ(fields("d_list"), "NULL|||");
  EXPECT_EQ(fields("d_plead"), "NULL|||");
  EXPECT_EQ(fields("d_notice"), "NULL|||");
  EXPECT_EQ(fields("d_ev"), "NULL|||4");
}

TEST_F(RepairRows, EvidenceInheritsThePartyOfItsCatalogue) {
  // Follows the party name in a fields() result: reason, then role, then an empty evidence number
  // after the last '|'.
  const std::string inherited = "|继承母包《证据目录》归属|submitted_evidence|";
  // A: two catalogues of one party; the one with the smallest page_start decides.
  doc("a_list2", "raw_a", "evidence_list", 5, "defendant");
  doc("a_list1", "raw_a", "evidence_list", 1, "defendant");
  doc("a_plead", "raw_a", "pleading", 2, "defendant");
  // Party, reason and role are all filled beforehand, to show that inheritance overwrites existing
  // values: "plaintiff|旧理由|reference|" becomes the catalogue's "defendant" plus the inherited
  // text.
  doc("a_ev", "raw_a", "contract", 3, "plaintiff", "旧理由", "reference");
  // A document without a type inherits just as a contract does.
  doc("a_null_type", "raw_a", std::nullopt, 4, std::nullopt);
  doc("a_notice", "raw_a", "court_notice", 6, "plaintiff");
  // B: a pleading of another party than the first evidence list: no inheritance.
  doc("b_list", "raw_b", "evidence_list", 1, "plaintiff");
  doc("b_plead", "raw_b", "pleading", 2, "defendant");
  doc("b_ev", "raw_b", "contract", 3, "third_party", "旧理由");
  // C: the first evidence list has no party, so nothing counts as different.
  doc("c_list0", "raw_c", "evidence_list", std::nullopt, std::nullopt);
  // c_list0 counts as the first list although its page_start is NULL. Having no party, it cannot
  // conflict with c_plead, and the party handed down then comes from this list, so c_ev ends as
  // "plaintiff".
  doc("c_list", "raw_c", "evidence_list", 2, "plaintiff");
  doc("c_plead", "raw_c", "pleading", 3, "defendant");
  doc("c_ev", "raw_c", "contract", 4, "");
  // D: no catalogue with a party.
  doc("d_list", "raw_d", "evidence_list", 1, "court");
  // The list in this raw file names 'court', which is not passed on, so the old party and reason
  // remain.
  doc("d_ev", "raw_d", "contract", 2, "plaintiff", "旧理由");
  auto c = v.conn();
  db::heal_document_party_fields(c);
  EXPECT_EQ(fields("a_ev"), "defendant" + inherited);
  EXPECT_EQ(fields("a_null_type"), "defendant" + inherited);
  EXPECT_EQ(fields("a_notice"), "plaintiff|||");
  EXPECT_EQ(fields("a_plead"), "defendant|||");
  EXPECT_EQ(fields("b_ev"), "third_party|旧理由||");
  EXPECT_EQ(fields("c_ev"), "plaintiff" + inherited);
  EXPECT_EQ(fields("d_ev"), "plaintiff|旧理由||");
}

class RepairStamps : public RepairRows {
 protected:
  // Writes a block and a verification item that points at it through the id "blk_" + id; state()
  // later finds the item by the bare id.
  void item(const std::string& id, const std::string& category, const std::string& section, const std::string& text,
            const std::optional<std::string>& note = std::nullopt, const std::string& status = "pending",
            bool markdown = true) {
    auto c = v.conn();
    // Exactly one of the two gets the text. With markdown set, content_text becomes ''; without
    // it, content_markdown is NULL and the repair has to read content_text.
    std::optional<std::string> md, plain;
    (markdown ? md : plain) = text;
    ASSERT_TRUE(c.execute("INSERT INTO blocks (id, case_id, section_key, content_markdown, content_text) "
                          "VALUES (?1, 'case_1', ?2, ?3, COALESCE(?4, ''))",
                          "blk_" + id, section, md, plain));
    ASSERT_TRUE(c.execute("INSERT INTO pending_verifications (id, case_id, block_id, item_category, status, "
                          "lawyer_note) VALUES (?1, 'case_1', ?2, ?3, ?4, ?5)",
                          id, "blk_" + id, category, status, note));
  }
  std::string state(const std::string& id) {
    // The last part is 1 or 0 for whether verified_at is set, since the time itself cannot be
    // predicted.
    return v.text("SELECT status || '|' || COALESCE(lawyer_note, 'NULL') || '|' || (verified_at IS NOT NULL) "
                  "FROM pending_verifications WHERE id = '" + id + "'");
  }
};

TEST_F(RepairStamps, PerforationStampItemsAreIgnored) {
  const std::string auto_note = "ignored|系统自动忽略：骑缝章/边缘残章正常跨页切分，未遮挡正文|1";
  struct Case { std::string id, category, section, text, expected; };
  // The rows come in near pairs that differ in one condition. A comma keeps the signature remark
  // in the same statement, so the item stays pending, while '。' separates it. '压在正文上' blocks the
  // repair, '未压在正文上' does not. A page edge needs the red imprint beside it, and a seam stamp needs
  // a doubt marker such as '无法辨认' or '存疑'. One further doubtful statement about something else, or
  // a section like verbatim_text, also leaves the item pending.
  const Case cases[] = {
      {"lc_perforation", "low_confidence", "stamp_signature", "右侧骑缝章无法辨认", auto_note},
      {"lc_comma_signature", "low_confidence", "stamp_signature", "右侧骑缝章无法辨认，下方签名清晰", "pending|NULL|0"},
      {"lc_split_signature", "low_confidence", "key_points", "骑缝章无法辨认。签名清晰", auto_note},
      {"lc_affirmed", "low_confidence", "stamp_signature", "骑缝章（存疑，压在正文上", "pending|NULL|0"},
      {"lc_negated", "low_confidence", "stamp_signature", "骑缝章（存疑，未压在正文上", auto_note},
      {"lc_edge_red", "low_confidence", "layout_overview", "页面边缘红印(存疑", auto_note},
      {"lc_edge_alone", "low_confidence", "layout_overview", "页面边缘（存疑", "pending|NULL|0"},
      {"lc_no_marker", "low_confidence", "stamp_signature", "骑缝章一枚，侧边红印", "pending|NULL|0"},
      {"lc_second_bad", "low_confidence", "stamp_signature", "骑缝章无法辨认；落款处无法辨认", "pending|NULL|0"},
      {"lc_other_section", "low_confidence", "verbatim_text", "骑缝章无法辨认", "pending|NULL|0"},
      {"so_negated", "stamp_overlap", "stamp_signature", "印章未遮挡文字", auto_note},
      {"so_affirmed", "stamp_overlap", "stamp_signature", "印章遮挡文字", "pending|NULL|0"},
      {"so_both", "stamp_overlap", "stamp_signature", "印章未遮挡文字，但叠压签名", "pending|NULL|0"},
  };
  for (const auto& c : cases) item(c.id, c.category, c.section, c.text);
  // An existing note is kept: the item becomes ignored and verified, but the automatic text does
  // not replace what was written.
  item("lc_note", "low_confidence", "stamp_signature", "骑缝无法辨认", "律师已看过");
  item("lc_plain_text", "low_confidence", "stamp_signature", "齐缝章无法辨认", std::nullopt, "pending", false);
  // The text would qualify; the status 'confirmed' alone keeps the row unchanged.
  item("lc_done", "low_confidence", "stamp_signature", "骑缝无法辨认", std::nullopt, "confirmed");
  auto conn = v.conn();
  db::heal_perforation_stamp_false_positives(conn);
  for (const auto& c : cases) EXPECT_EQ(state(c.id), c.expected) << c.id << ": " << c.text;
  EXPECT_EQ(state("lc_note"), "ignored|律师已看过|1");
  EXPECT_EQ(state("lc_plain_text"), auto_note);
  EXPECT_EQ(state("lc_done"), "confirmed|NULL|0");
}

TEST(RepairHelpers, AffirmativeStampOverlap) {
  struct Case { std::string text; bool affirmed; };
  // A negation covers the overlap word it precedes, not the whole text. In '没有叠压，但遮挡日期' the first
  // word is negated and the second is not, so the result is true; in '未压在压在' the second '压在'
  // stands without a negation. Empty text gives false.
  const Case cases[] = {
      {"印章压在文字上", true},      {"印章未压在文字上", false}, {"并未遮挡", false},
      {"没有叠压，但遮挡日期", true}, {"无遮挡无叠压", false},     {"", false},
      {"未压在压在", true},
  };
  for (const auto& c : cases) EXPECT_EQ(db::has_affirmative_stamp_overlap(c.text), c.affirmed) << c.text;
}

class RepairFiling : public RepairRows {
 protected:
  // Without a filing argument filing_dir is NULL, the unbound state that the repair looks for.
  void add_case(const std::string& id, const std::string& name, const std::string& source_dir,
                const std::optional<std::string>& filing = std::nullopt) {
    auto c = v.conn();
    ASSERT_TRUE(c.execute("INSERT INTO cases (id, name, source_dir, filing_dir) VALUES (?1, ?2, ?3, ?4)", id, name,
                          source_dir, filing));
  }
  std::string filing(const std::string& id) {
    return v.text("SELECT COALESCE(filing_dir, 'NULL') FROM cases WHERE id = '" + id + "'");
  }
  fs::path project(const std::string& name) {
    auto p = v.tmp() / "projects" / name;
    fs::create_directories(p);
    return p;
  }
  void marker(const fs::path& folder, const std::string& content = "{}") {
    // The temporary stream is closed at the end of this statement, so the marker is on disk before
    // a repair reads it. The default "{}" is a marker that names no case.
    std::ofstream(folder / ".legal-case.json") << content;
  }
};

TEST_F(RepairFiling, LegacyBindingsGetTheirFilingFolder) {
  auto self = project("self");
  marker(self);
  // The folder itself carries the marker, so it becomes the filing folder. The blanks around the
  // path must be trimmed off for that.
  add_case("c_self", "自身", "  " + self.string() + " ");

  auto two = project("two");
  fs::create_directories(two / "a");
  fs::create_directories(two / "b");
  marker(two / "a", R"({"case_name": "别的案件"})");
  // Both subfolders are marked; the case_name equal to the case's own name makes "b" win over "a".
  marker(two / "b", R"({"case_name": "买卖合同纠纷"})");
  add_case("c_match", "买卖合同纠纷", two.string());

  auto suffix = project("suffix");
  fs::create_directories(suffix / "plain");
  fs::create_directories(suffix / "合同_tESSORIN");
  marker(suffix / "plain");
  // Neither marker names the case here, so the folder name's ending decides. Content that is not
  // JSON does not disqualify the folder.
  marker(suffix / "合同_tESSORIN", "not json");
  add_case("c_suffix", "x", suffix.string());

  add_case("c_gone", "y", (v.tmp() / "projects" / "gone").string());
  // Points at a source with two marked subfolders, yet the existing binding must stay, even though
  // its path is just a made-up text.
  add_case("c_bound", "z", two.string(), "/already/bound");
  auto none = project("none");
  fs::create_directories(none / "sub");
  add_case("c_none", "w", none.string());

  auto conn = v.conn();
  db::heal_legacy_filing_dir_bindings(conn);
  EXPECT_EQ(filing("c_self"), self.string());  // the trimmed text as stored
  // A subfolder is stored as its canonical path, unlike the source folder itself, which keeps its
  // own spelling.
  EXPECT_EQ(filing("c_match"), fs::canonical(two / "b").string());
  EXPECT_EQ(filing("c_suffix"), fs::canonical(suffix / "合同_tESSORIN").string());
  EXPECT_EQ(filing("c_gone"), "NULL");
  EXPECT_EQ(filing("c_bound"), "/already/bound");
  EXPECT_EQ(filing("c_none"), "NULL");
}

TEST_F(RepairFiling, EqualScoresKeepTheFirstListed) {
  auto p = project("ties");
  fs::create_directories(p / "x");
  fs::create_directories(p / "y");
  marker(p / "x");
  marker(p / "y");
  add_case("c_tie", "t", p.string());
  auto conn = v.conn();
  db::heal_single_case_filing_dir_binding(conn, "c_tie");
  // Directory order is unspecified, so the expected winner is read from a fresh listing instead of
  // assuming "x" comes before "y".
  const std::string first = fs::directory_iterator(p)->path().filename().string();
  EXPECT_EQ(filing("c_tie"), fs::canonical(p / first).string());
}

TEST_F(RepairFiling, FullAssuranceRunsEveryPass) {
  auto self = project("self");
  marker(self);
  add_case("c_self", "自身", self.string());
  // SetUp ran the first assurance before this case existed; the second one must repair the binding
  // without a direct call to the repair.
  ASSERT_TRUE(db::ensure_schema(v.db(), v.root()));
  EXPECT_EQ(filing("c_self"), self.string());
}

}  // namespace
