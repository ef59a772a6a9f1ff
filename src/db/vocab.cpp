/*
 * Turns loosely typed text into the fixed words stored for a case by looking it up in constant
 * tables; no state is kept between calls. Practice area, stage and side share the same steps:
 * trim, replace blank with a default, then match exactly, so "civil" passes and "Civil" is
 * refused. The two pair tables fold many accepted names into fewer stored ones. A practice area of
 * "non_litigation" settles the stage and the side before any lookup, and it is compared as it
 * stands, so callers should pass the normalised practice area.
 */
#include "db/vocab.h"

#include <array>
#include <utility>

#include "util/text.h"

namespace db {

namespace {

// A refusal lists the choices in this order. The size must match the entries: a larger number
// would add empty names to the end of the array and of the message.
constexpr std::array<std::string_view, 5> kPracticeAreas = {"general", "civil", "criminal", "administrative",
                                                            "non_litigation"};
// "na" is answered before the lookup in normalize_client_side, but it stays here so that the
// refusal message offers it.
constexpr std::array<std::string_view, 7> kClientSides = {"na",         "plaintiff", "defendant", "claimant",
                                                          "respondent", "defender",  "victim_rep"};

// Accepted stage name -> stored stage.
constexpr std::pair<std::string_view, std::string_view> kTrialStages[] = {
    {"first_instance", "first_instance"},
    {"second_instance", "second_instance"},
    {"third_instance", "third_instance"},
    {"retrial", "retrial"},
    {"death_penalty_review", "death_penalty_review"},
    {"preservation_enforcement", "preservation_enforcement"},
    {"labor_arbitration", "labor_arbitration"},
    {"arbitration", "arbitration"},
    {"admin_review", "admin_review"},
    {"interlocutory_appeal", "second_instance"},
    {"retrial_review", "retrial"},
    {"collateral_review", "retrial"},
    {"non_litigation", "first_instance"},
};

// Detailed party role -> client side.
constexpr std::pair<std::string_view, std::string_view> kPartyRoles[] = {
    {"na", "na"},
    {"third_party", "na"},
    {"orig_third_party", "na"},
    {"outsider_objector", "na"},
    {"plaintiff", "plaintiff"},
    {"appellant_pl", "plaintiff"},
    {"appellee_pl", "plaintiff"},
    {"final_appellant_pl", "plaintiff"},
    {"final_appellee_pl", "plaintiff"},
    {"admin_plaintiff", "plaintiff"},
    {"retrial_applicant_pl", "plaintiff"},
    {"retrial_respondent_pl", "plaintiff"},
    {"enforcement_applicant", "plaintiff"},
    {"defendant", "defendant"},
    {"appellant_def", "defendant"},
    {"appellee_def", "defendant"},
    {"final_appellant_def", "defendant"},
    {"final_appellee_def", "defendant"},
    {"admin_defendant", "defendant"},
    {"retrial_applicant_def", "defendant"},
    {"retrial_respondent_def", "defendant"},
    {"counterclaim_plaintiff", "defendant"},
    {"person_subject_to_enforcement", "defendant"},
    {"claimant", "claimant"},
    {"labor_claimant", "claimant"},
    {"respondent", "respondent"},
    {"labor_respondent", "respondent"},
    {"arb_counterclaimant", "respondent"},
    {"labor_counter_claimant", "respondent"},
    {"defender", "defender"},
    {"criminal_defendant", "defender"},
    {"crim_appellant_defender", "defender"},
    {"crim_appellee_defender", "defender"},
    {"crim_retrial_defender", "defender"},
    {"death_review_or_final_defender", "defender"},
    {"victim_rep", "victim_rep"},
    {"crim_victim_rep", "victim_rep"},
    {"crim_retrial_victim", "victim_rep"},
    {"victim_private_prosecutor", "victim_rep"},
    {"collateral_civil_plaintiff", "victim_rep"},
};

// The separator goes before each value except the first, so two values "a" and "b" give "a, b"
// with nothing trailing. Testing `out` for emptiness works because no table entry is empty.
template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& values) {
  std::string out;
  for (auto v : values) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& values, std::string_view v) {
  for (auto x : values)
    if (x == v) return true;
  return false;
}

}  // namespace

// The result is the trimmed text, so " civil " is stored as "civil", and a refusal quotes the
// trimmed text too.
std::expected<std::string, std::string> normalize_practice_area(const std::optional<std::string>& value) {
  const std::string v = value ? util::trim(*value) : std::string();
  if (v.empty()) return "general";
  if (contains(kPracticeAreas, v)) return v;
  return std::unexpected("不支持的业务类型: " + v + "（可选：" + joined(kPracticeAreas) + "）");
}

std::expected<std::string, std::string> normalize_trial_stage(const std::optional<std::string>& value,
                                                              std::string_view practice_area) {
  // Tested before the value is read, so even an unsupported stage name succeeds here. The reverse
  // does not hold: the stage text "non_litigation" under another practice area is folded by the
  // table to "first_instance".
  if (practice_area == "non_litigation") return "non_litigation";
  const std::string v = value ? util::trim(*value) : std::string();
  if (v.empty()) return "first_instance";
  // Looks up the accepted name and returns the stored one: "interlocutory_appeal" gives
  // "second_instance", while "retrial" maps to itself. A new alias needs just a new pair in the
  // table.
  for (const auto& [accepted, stored] : kTrialStages)
    if (accepted == v) return std::string(stored);
  return std::unexpected("不支持的审级/程序阶段: " + v);
}

std::string normalize_trial_stage_source(const std::optional<std::string>& value) {
  // Unlike the other normalisers this one ignores ASCII case, so " Manual " counts as "manual".
  if (value && util::ascii_lower(util::trim(*value)) == "manual") return "manual";
  return "auto";
}

std::expected<std::string, std::string> normalize_client_side(const std::optional<std::string>& value) {
  const std::string v = value ? util::trim(*value) : std::string();
  if (v.empty() || v == "na") return "na";
  if (contains(kClientSides, v)) return v;
  return std::unexpected("不支持的我方立场: " + v + "（可选：" + joined(kClientSides) + "）");
}

std::expected<std::string, std::string> derive_client_side_from_party_role(std::string_view party_role,
                                                                           const std::optional<std::string>& client_side,
                                                                           std::string_view practice_area) {
  if (practice_area == "non_litigation") return "na";
  const std::string role = util::trim(party_role);
  // A known role wins over `client_side`, which is then not even validated: "appellant_def" with
  // the side "plaintiff" gives "defendant", and "third_party" gives "na". An unknown role is not
  // an error in itself; the outcome then rests on the side alone.
  for (const auto& [known, side] : kPartyRoles)
    if (known == role) return std::string(side);
  return normalize_client_side(client_side);
}

// Expects a stage as normalize_trial_stage returns it, since nothing is trimmed or folded here.
// Note that the profile for "admin_review" has a different name, "administrative".
std::optional<std::string> default_filing_profile(std::string_view trial_stage) {
  if (trial_stage == "arbitration") return "arbitration";
  if (trial_stage == "admin_review") return "administrative";
  if (trial_stage == "labor_arbitration") return "labor_arbitration";
  return std::nullopt;
}

}  // namespace db
