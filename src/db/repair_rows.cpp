// Passes 3 and 4: party fields of documents and perforation-stamp items.
#include <array>
#include <vector>

#include "db/repair.h"
#include "util/text.h"

namespace db {
namespace {

// Runs `update` when `question` answers yes; a failed question counts as no
// and a failed update is ignored.
void repair_if(Connection& conn, std::string_view question, std::string_view update) {
  // A failed query, no value and a NULL all read as 0 here, so the update runs only on a non-zero
  // answer and no write statement is issued when there is nothing to repair.
  auto yes = conn.query_value<std::int64_t>(question);
  if (yes && yes->value_or(0) != 0) (void)conn.execute(update);
}

// Selects rows outside any bundle whose reason begins with 落款命中. The explicit IS NULL is needed
// because NULL NOT IN (...) yields NULL, which would drop untyped documents. The repair empties
// party_reason, so a repaired row no longer matches.
constexpr std::string_view kSignatureHitWhere = R"sql(
  COALESCE(bundle_parent, '') = ''
  AND (doc_type IS NULL OR doc_type NOT IN ('evidence_list', 'pleading'))
  AND party_reason LIKE '落款命中%')sql";

constexpr std::string_view kCatalogueNumberWhere = R"sql(
  doc_type IN ('evidence_list', 'pleading', 'court_notice') AND COALESCE(evidence_no, '') != '')sql";

// `documents` is the row examined (D); the inner queries use aliases of their own.
constexpr std::string_view kInheritedParty = R"sql(
  (SELECT c.submitting_party FROM documents c
   WHERE c.raw_file_id = documents.raw_file_id AND c.doc_type = 'evidence_list'
     AND c.submitting_party IN ('plaintiff', 'defendant', 'third_party')
   ORDER BY COALESCE(c.page_start, 0), c.rowid LIMIT 1))sql";

// A document inherits when its raw file holds a catalogue naming a valid party and no catalogue or
// pleading of that file names a different one. For example, with a first catalogue of 'plaintiff'
// and a pleading of 'defendant' in the same file, no document of the file inherits.
constexpr std::string_view kInheritEligible = R"sql(
  COALESCE(documents.raw_file_id, '') != ''
  AND (documents.doc_type IS NULL OR documents.doc_type NOT IN ('evidence_list', 'pleading', 'court_notice'))
  AND EXISTS (SELECT 1 FROM documents c
              WHERE c.raw_file_id = documents.raw_file_id AND c.doc_type = 'evidence_list'
                AND c.submitting_party IN ('plaintiff', 'defendant', 'third_party'))
  AND NOT EXISTS (SELECT 1 FROM documents x
                  WHERE x.raw_file_id = documents.raw_file_id AND x.doc_type IN ('evidence_list', 'pleading')
                    AND x.submitting_party IN ('plaintiff', 'defendant', 'third_party')
                    AND x.submitting_party != (SELECT f.submitting_party FROM documents f
                                               WHERE f.raw_file_id = documents.raw_file_id
                                                 AND f.doc_type = 'evidence_list'
                                               ORDER BY COALESCE(f.page_start, 0), f.rowid LIMIT 1)))sql";

// Stored in party_reason and also compared there to tell whether a row is already repaired, so a
// changed wording makes every eligible row count as outdated once. It is spliced into SQL between
// single quotes and so must not contain one.
constexpr std::string_view kInheritReason = "继承母包《证据目录》归属";

}  // namespace

// Three independent repairs, each leaving rows its own question no longer matches. A row whose
// party is cleared by the first can still receive the catalogue's party in the third.
void heal_document_party_fields(Connection& conn) {
  const std::string where1(kSignatureHitWhere), where2(kCatalogueNumberWhere);
  // Only the role 'submitted_evidence' is withdrawn together with the party; other roles stay as
  // they are.
  repair_if(conn, "SELECT EXISTS(SELECT 1 FROM documents WHERE " + where1 + ")",
            "UPDATE documents SET submitting_party = '', party_reason = '', material_role = CASE WHEN "
            "material_role = 'submitted_evidence' THEN '' ELSE material_role END WHERE " + where1);
  repair_if(conn, "SELECT EXISTS(SELECT 1 FROM documents WHERE " + where2 + ")",
            "UPDATE documents SET evidence_no = '' WHERE " + where2);

  const std::string eligible(kInheritEligible), inherited(kInheritedParty), reason(kInheritReason);
  // The question adds a difference test to the eligibility, so a second run writes nothing; once
  // one row differs, the update rewrites all eligible rows. Eligible rows are never catalogues or
  // pleadings, so the update does not alter the rows its own subqueries read, and eligibility
  // guarantees that the inherited party is not NULL.
  repair_if(conn,
            "SELECT EXISTS(SELECT 1 FROM documents WHERE " + eligible + " AND (COALESCE(documents.party_reason, '') != '" +
                reason + "' OR COALESCE(documents.material_role, '') != 'submitted_evidence'" +
                " OR COALESCE(documents.submitting_party, '') != COALESCE(" + inherited + ", '')))",
            "UPDATE documents SET submitting_party = " + inherited + ", party_reason = '" + reason +
                "', material_role = 'submitted_evidence' WHERE " + eligible);
}

namespace {

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  for (auto w : words)
    if (contains(text, w)) return true;
  return false;
}

// The bracketed marks are left open so that a longer remark such as "（存疑，待核）" matches too, with
// either the full-width or the ASCII bracket.
constexpr std::array<std::string_view, 3> kUncertain = {"无法辨认", "（存疑", "(存疑"};
constexpr std::array<std::string_view, 6> kEdgeStamp = {"骑缝", "齐缝", "跨页章", "侧边套印", "侧边红印", "侧边残"};
// These words are too general to point to an edge stamp alone; they count only in a clause that
// also contains 边缘.
constexpr std::array<std::string_view, 9> kEdgeCompanion = {"残迹", "残章", "残印", "残存", "半枚",
                                                            "局部", "红印", "印迹", "笔画"};
constexpr std::array<std::string_view, 7> kSignature = {"签名", "签字", "手写", "笔迹", "落款", "指印", "捺印"};

// Splits at "\n", ";", "。" and "；" only.
std::vector<std::string> clauses(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    // next_scalar moves pos past one character, so [start, pos) holds its original bytes and a
    // multi-byte separator is recognised whole.
    char32_t c = util::next_scalar(text, pos);
    if (c == U'\n' || c == U';' || c == U'。' || c == U'；') {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(text.substr(start, pos - start));
    }
  }
  // The last clause is added even when empty, so an empty text gives one empty clause; the caller
  // skips such clauses.
  out.push_back(std::move(cur));
  return out;
}

bool names_edge_stamp(std::string_view clause) {
  // So "边缘红印" names an edge stamp, while "红印" or "边缘" alone does not.
  return contains_any(clause, kEdgeStamp) || (contains(clause, "边缘") && contains_any(clause, kEdgeCompanion));
}

// A low-confidence text is a false positive when every doubtful clause is
// about an edge or perforation stamp, names no signature and affirms no
// overlap, and at least one such clause exists.
bool low_confidence_false_positive(std::string_view text) {
  bool passed = false;
  for (const auto& raw : clauses(text)) {
    const std::string clause = util::trim(raw);
    // Clauses without a doubt mark neither help nor hinder. "侧边残印（存疑）；正文清晰" passes on its first
    // clause alone, but adding "；签名无法辨认" makes the whole text fail, since that clause is doubtful
    // and names no edge stamp.
    if (clause.empty() || !contains_any(clause, kUncertain)) continue;
    if (!names_edge_stamp(clause) || contains_any(clause, kSignature) || has_affirmative_stamp_overlap(clause))
      return false;
    passed = true;
  }
  return passed;
}

}  // namespace

// Cuts out the negated phrases first, because each contains the very word that is searched for
// afterwards. "未压在正文，但遮挡日期" becomes "正文，但遮挡日期" and is affirmative through 遮挡; "未遮挡正文" becomes "正文"
// and is not.
bool has_affirmative_stamp_overlap(std::string_view text) {
  static constexpr std::array<std::string_view, 15> kNegated = {
      "未压在", "不压在", "无压在", "没有压在", "并未压在", "未叠压", "不叠压", "无叠压",
      "没有叠压", "并未叠压", "未遮挡", "不遮挡", "无遮挡", "没有遮挡", "并未遮挡"};
  std::string rest(text);
  for (auto phrase : kNegated) {
    std::string next;
    std::size_t from = 0;
    // Copies the text between occurrences and continues after each one; the append below adds the
    // tail, or the whole text when the phrase does not occur.
    for (std::size_t at; (at = rest.find(phrase, from)) != std::string::npos; from = at + phrase.size())
      next.append(rest, from, at - from);
    next.append(rest, from);
    rest = std::move(next);
  }
  return contains(rest, "压在") || contains(rest, "叠压") || contains(rest, "遮挡");
}

void heal_perforation_stamp_false_positives(Connection& conn) {
  // content_text is used only when content_markdown is NULL, not when it is empty.
  auto st = conn.prepare(R"sql(
    SELECT pv.id, COALESCE(pv.item_category, 'low_confidence'), COALESCE(b.section_key, ''),
           COALESCE(b.content_markdown, b.content_text, '')
    FROM pending_verifications pv
    JOIN blocks b ON b.id = pv.block_id
    WHERE pv.status = 'pending' AND pv.item_category IN ('low_confidence', 'stamp_overlap')
      AND b.section_key IN ('stamp_signature', 'layout_overview', 'key_points'))sql");
  if (!st) return;
  // Identifiers are gathered first and updated after the loop, so that no update changes the table
  // while the SELECT is still walking it.
  std::vector<std::string> ignored;
  while (true) {
    auto more = st->step();
    // A failed step ends the reading just as the last row does; the identifiers gathered so far
    // are still processed.
    if (!more || !*more) break;
    if (st->is_null(0)) continue;
    const std::string category = st->get<std::string>(1);
    const std::string section = util::trim(st->get<std::string>(2));
    const std::string text = util::trim(st->get<std::string>(3));
    if (text.empty() || (section != "key_points" && section != "stamp_signature" && section != "layout_overview"))
      continue;
    // The two categories have different burdens: a stamp_overlap item is dropped when its text
    // affirms no overlap, even if it mentions none at all, whereas a low_confidence item needs at
    // least one doubtful clause that qualifies.
    bool false_positive = category == "stamp_overlap"    ? !has_affirmative_stamp_overlap(text)
                          : category == "low_confidence" ? low_confidence_false_positive(text)
                                                         : false;
    if (false_positive) ignored.push_back(st->get<std::string>(0));
  }
  // The status is tested again in the update, and a note already written is kept; the standard
  // note fills only a missing or empty one.
  for (const auto& id : ignored)
    (void)conn.execute(
        "UPDATE pending_verifications SET status = 'ignored', lawyer_note = CASE WHEN lawyer_note IS NULL OR "
        "lawyer_note = '' THEN '系统自动忽略：骑缝章/边缘残章正常跨页切分，未遮挡正文' ELSE lawyer_note END, "
        "verified_at = CURRENT_TIMESTAMP WHERE id = ?1 AND status = 'pending'",
        id);
}

}  // namespace db
