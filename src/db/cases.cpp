/*
 * Creates, edits and deletes rows of cases, and answers the writes that keep a case with its
 * freshly read summary. Input is normalised in a fixed order: the practice area first, because the
 * rules for trial stage and client side depend on it, then the stage, which supplies the default
 * filing profile. The functions differ in how they treat absent fields: update_case_with_stage
 * mostly keeps what is stored, while update_case_trial_stage writes a normalised value over it.
 * Source columns record "manual" or "auto" for the case number and the practice area.
 */
#include "db/cases.h"

#include "db/vault.h"
#include "db/vocab.h"
#include "util/ids.h"
#include "util/text.h"

namespace db {

namespace {

std::string not_found(std::string_view case_id) { return "案件不存在: " + std::string(case_id); }

// Blank text counts as absent and is then bound as NULL. An INSERT stores that NULL, while a
// COALESCE in an UPDATE takes it as "keep the old value".
std::optional<std::string> trimmed_or_absent(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t = util::trim(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

struct SideAndRole {
  std::string side;
  std::string role;
};

// The side-and-role rule of creation and stage update: a known role decides
// the side; an unknown role is stored as given while the side comes from
// `client_side`; with no role the side is stored as the role ('' for "na").
std::expected<SideAndRole, std::string> side_and_role(const std::optional<std::string>& party_role,
                                                      const std::optional<std::string>& client_side,
                                                      std::string_view practice_area) {
  std::string role;
  if (practice_area != "non_litigation" && party_role) {
    role = util::trim(*party_role);
    // "na" as a role means no role, so it is cleared before the side is derived.
    if (role == "na") role.clear();
  }
  auto side = derive_client_side_from_party_role(role, client_side, practice_area);
  if (!side) return std::unexpected(side.error());
  if (role.empty()) role = *side == "na" ? std::string() : *side;
  return SideAndRole{*side, role};
}

// The comparison is exact: the level is neither trimmed nor lowercased, so " byok" is refused.
Status check_security_level(std::string_view level) {
  if (is_valid_security_level(level)) return {};
  return std::unexpected("不支持的保密级别: " + std::string(level));
}

}  // namespace

bool is_valid_security_level(std::string_view level) {
  return level == "saas" || level == "byok" || level == "local_only" || level == "on_premise";
}

// All checks run before the connection is opened, so refused input never reaches the database.
Result<CaseSummary> create_case_with_stage(const std::filesystem::path& db_path, const CaseFields& f) {
  if (auto r = check_security_level(f.security_level); !r) return std::unexpected(r.error());
  auto area = normalize_practice_area(f.practice_area);
  if (!area) return std::unexpected(area.error());
  auto stage = normalize_trial_stage(f.trial_stage, *area);
  if (!stage) return std::unexpected(stage.error());
  const std::string stage_source = normalize_trial_stage_source(f.trial_stage_source);
  auto sr = side_and_role(f.client_party_role, f.client_side, *area);
  if (!sr) return std::unexpected(sr.error());
  std::optional<std::string> filing = trimmed_or_absent(f.filing_profile);
  // A profile given by the caller wins over the stage's default. If the stage has no default
  // either, NULL is stored.
  if (!filing) filing = default_filing_profile(*stage);
  const std::string name = util::trim(f.name);
  if (name.empty()) return std::unexpected("案件名称不能为空");

  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  const std::string id = util::new_id("case_", 12);
  const std::optional<std::string> number = trimmed_or_absent(f.case_number);
  const char* number_source = number ? "manual" : "auto";
  // "general" counts as not chosen, so its source is "auto" even when the caller passed it.
  const char* area_source = *area == "general" ? "auto" : "manual";
  // A local_only case starts with MCP off, the other three levels with it on.
  const std::int64_t mcp = f.security_level == "local_only" ? 0 : 1;
  auto ins = conn->execute(
      "INSERT INTO cases (id, name, case_number, case_number_source, practice_area, practice_area_source, "
      "trial_stage, trial_stage_source, client_side, client_party_role, filing_profile, security_level, "
      "mcp_enabled) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
      id, name, number, number_source, *area, area_source, *stage, stage_source, sr->side, sr->role, filing,
      f.security_level, mcp);
  if (!ins) return std::unexpected("创建案件失败: " + ins.error());
  // Read back rather than built from the input, so the counters and the columns missing from the
  // INSERT show what the database holds.
  return read_case_summary(*conn, id);
}

namespace {

// The values update_case_with_stage needs from before the write, to tell a changed number or area
// from a repeated one.
struct StoredCase {
  std::string practice_area, practice_area_source, case_number_source;
  std::optional<std::string> case_number;
};

Result<StoredCase> read_stored(Connection& conn, std::string_view case_id) {
  auto st = conn.query(
      "SELECT COALESCE(practice_area, 'general'), COALESCE(practice_area_source, 'auto'), case_number, "
      "COALESCE(case_number_source, 'auto') FROM cases WHERE id = ?1",
      case_id);
  // A failed query and an unknown id give the same message.
  if (!st) return std::unexpected(not_found(case_id));
  auto row = st->step();
  if (!row || !*row) return std::unexpected(not_found(case_id));
  StoredCase s;
  s.practice_area = st->get<std::string>(0);
  s.practice_area_source = st->get<std::string>(1);
  s.case_number = st->get<std::optional<std::string>>(2);
  s.case_number_source = st->get<std::string>(3);
  return s;
}

}  // namespace

// Name and security level are required. An absent case number clears the stored one, whereas an
// absent area, stage, side, role or filing profile keeps what is stored unless the practice area
// dictates a value.
Result<CaseSummary> update_case_with_stage(const std::filesystem::path& db_path, std::string_view case_id,
                                           const CaseFields& f) {
  if (auto r = check_security_level(f.security_level); !r) return std::unexpected(r.error());
  const std::string name = util::trim(f.name);
  if (name.empty()) return std::unexpected("案件名称不能为空");
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto stored = read_stored(*conn, case_id);
  if (!stored) return std::unexpected(stored.error());

  auto area = normalize_practice_area(f.practice_area ? f.practice_area : stored->practice_area);
  if (!area) return std::unexpected(area.error());

  const std::optional<std::string> number = trimmed_or_absent(f.case_number);
  std::string number_source = "manual";
  // Three outcomes: no number gives "auto", the stored number sent again keeps its source, a
  // different one gives "manual". If " A-1 " is stored as "auto" and "A-1" arrives, the source
  // stays "auto", so saving a form unchanged does not mark the number as typed in.
  if (!number) number_source = "auto";
  else if (stored->case_number && !util::trim(*stored->case_number).empty() &&
           util::trim(*stored->case_number) == *number)
    number_source = stored->case_number_source;

  std::string area_source = "manual";
  // The same idea for the area, except that "general" is "auto" in any case. Sending the stored
  // area again keeps its source.
  if (*area == "general") area_source = "auto";
  else if (!f.practice_area || *area == stored->practice_area) area_source = stored->practice_area_source;

  // Left absent, the stage is bound as NULL and COALESCE keeps the stored one. A non-litigation
  // case without a given stage is the exception and gets its matching stage.
  std::optional<std::string> stage;
  if (f.trial_stage) {
    auto s = normalize_trial_stage(f.trial_stage, *area);
    if (!s) return std::unexpected(s.error());
    stage = *s;
  } else if (*area == "non_litigation") {
    stage = "non_litigation";
  }
  std::optional<std::string> stage_source;
  if (f.trial_stage_source) stage_source = normalize_trial_stage_source(f.trial_stage_source);

  std::optional<std::string> side, role;
  if (*area == "non_litigation") {
    side = "na";
    // An empty string, not an absent value: COALESCE only skips NULL, so this erases a stored
    // role.
    role = "";
  } else if (f.client_party_role) {
    std::string r = util::trim(*f.client_party_role);
    if (r == "na") r.clear();
    auto s = derive_client_side_from_party_role(r, f.client_side, *area);
    if (!s) return std::unexpected(s.error());
    side = *s;
    // An emptied role is stored as '' here; the side is not copied into it as side_and_role does.
    role = r;
  } else if (f.client_side) {
    // With only a side given, `role` stays absent and the stored role is kept.
    auto s = normalize_client_side(f.client_side);
    if (!s) return std::unexpected(s.error());
    side = *s;
  }

  std::optional<std::string> filing = trimmed_or_absent(f.filing_profile);
  // The default applies only when this call sets a stage; otherwise the stored profile stays.
  if (!filing && stage) filing = default_filing_profile(*stage);

  // Switching to local_only forces MCP off. Other levels leave the switch alone, so leaving
  // local_only does not turn it back on. The added SQL has no parameter, so ?1 to ?12 mean the
  // same in both forms.
  const bool local_only = f.security_level == "local_only";
  const std::string sql =
      std::string(
          "UPDATE cases SET name = ?1, case_number = ?2, case_number_source = ?3, security_level = ?4, "
          "practice_area = ?5, practice_area_source = ?6, trial_stage = COALESCE(?7, trial_stage), "
          "trial_stage_source = COALESCE(?8, trial_stage_source), client_side = COALESCE(?9, client_side), "
          "client_party_role = COALESCE(?10, client_party_role), filing_profile = COALESCE(?11, filing_profile)") +
      (local_only ? ", mcp_enabled = 0" : "") + ", updated_at = CURRENT_TIMESTAMP WHERE id = ?12";
  auto changed = conn->execute(sql, name, number, number_source, f.security_level, *area, area_source, stage,
                               stage_source, side, role, filing, case_id);
  if (!changed) return std::unexpected("更新案件失败: " + changed.error());
  // The row was there when read_stored ran, so 0 means it was deleted in between.
  if (*changed == 0) return std::unexpected(not_found(case_id));
  return read_case_summary(*conn, case_id);
}

Result<CaseSummary> update_case_trial_stage(const std::filesystem::path& db_path, std::string_view case_id,
                                            const std::optional<std::string>& trial_stage,
                                            const std::optional<std::string>& trial_stage_source,
                                            const std::optional<std::string>& client_party_role,
                                            const std::optional<std::string>& client_side) {
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto stored = conn->query_value<std::string>("SELECT COALESCE(practice_area, 'general') FROM cases WHERE id = ?1",
                                               case_id);
  // The outer test catches a failed query, the inner one a query without a row.
  if (!stored || !*stored) return std::unexpected(not_found(case_id));
  auto area = normalize_practice_area(**stored);
  if (!area) return std::unexpected(area.error());
  auto stage = normalize_trial_stage(trial_stage, *area);
  if (!stage) return std::unexpected(stage.error());
  const std::string source = normalize_trial_stage_source(trial_stage_source);
  auto sr = side_and_role(client_party_role, client_side, *area);
  if (!sr) return std::unexpected(sr.error());
  // If the stage has a default profile, it replaces the stored one. Without a default, an
  // arbitration profile is reset to 'civil' once the stage is no longer an arbitration stage, and
  // other profiles stay. So 'arbitration' survives a move to the 'labor_arbitration' stage but not
  // a move to a court stage.
  const std::optional<std::string> filing = default_filing_profile(*stage);
  auto r = conn->execute(
      "UPDATE cases SET trial_stage = ?1, trial_stage_source = ?2, client_side = ?3, client_party_role = ?4, "
      "filing_profile = CASE WHEN ?5 IS NOT NULL THEN ?5 "
      "WHEN filing_profile IN ('labor_arbitration', 'arbitration') AND ?1 NOT IN ('labor_arbitration', "
      "'arbitration') THEN 'civil' ELSE filing_profile END, updated_at = CURRENT_TIMESTAMP WHERE id = ?6",
      *stage, source, sr->side, sr->role, filing, case_id);
  if (!r) return std::unexpected("更新案件审级失败: " + r.error());
  return read_case_summary(*conn, case_id);
}

Status delete_case(const std::filesystem::path& db_path, std::string_view case_id) {
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto r = conn->execute("DELETE FROM cases WHERE id = ?1", case_id);
  if (!r) return std::unexpected("删除案件失败: " + r.error());
  // Deleting an unknown id is an error, so a second delete of the same case fails.
  if (*r == 0) return std::unexpected(not_found(case_id));
  return {};
}

}  // namespace db
