/*
 * Runs tables of raw input through the functions that turn free text into the fixed words for
 * practice area, client side, trial stage and filing profile. The area feeds the later steps: it
 * is an argument both when a stage is normalised and when a side is derived from a party role, and
 * "non_litigation" there overrides the other input.
 */
#include <gtest/gtest.h>

#include "db/vocab.h"

namespace {

using Opt = std::optional<std::string>;

// Flattens value and error into one string, so a table row can expect either; the "ERR " prefix
// keeps a refusal from passing as a value.
std::string out(const std::expected<std::string, std::string>& r) { return r ? *r : "ERR " + r.error(); }

TEST(Vocabulary, PracticeAreaAndClientSide) {
  struct Case { Opt in; std::string want; };
  const Case areas[] = {
      {std::nullopt, "general"},
      {"  ", "general"},
      {" civil\t", "civil"},
      {"non_litigation", "non_litigation"},
      {"Civil", "ERR 不支持的业务类型: Civil（可选：general, civil, criminal, administrative, non_litigation）"},
  };
  for (const auto& c : areas) EXPECT_EQ(out(db::normalize_practice_area(c.in)), c.want) << c.in.value_or("<absent>");
  // U+3000 is the full-width space of Chinese text; trimming has to cover it as well as ASCII
  // blanks.
  const Case sides[] = {
      {std::nullopt, "na"},
      {"\u3000na ", "na"},
      {"victim_rep", "victim_rep"},
      {"Plaintiff",
       "ERR 不支持的我方立场: Plaintiff（可选：na, plaintiff, defendant, claimant, respondent, defender, victim_rep）"},
  };
  for (const auto& c : sides) EXPECT_EQ(out(db::normalize_client_side(c.in)), c.want) << c.in.value_or("<absent>");
}

TEST(Vocabulary, TrialStagesFoldAliasesAndNonLitigationOverridesAll) {
  struct Case { Opt in; std::string area; std::string want; };
  // The area is looked at first: under "non_litigation" even an unknown stage is accepted. The
  // same word given as a stage in a civil matter falls back to "first_instance", and only unknown
  // words are refused.
  const Case cases[] = {
      {std::nullopt, "civil", "first_instance"},
      {" ", "civil", "first_instance"},
      {"interlocutory_appeal", "civil", "second_instance"},
      {"collateral_review", "civil", "retrial"},
      {"retrial_review", "criminal", "retrial"},
      {"non_litigation", "civil", "first_instance"},
      {" admin_review ", "administrative", "admin_review"},
      {"Second_instance", "civil", "ERR 不支持的审级/程序阶段: Second_instance"},
      {"anything at all", "non_litigation", "non_litigation"},
      {std::nullopt, "non_litigation", "non_litigation"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(out(db::normalize_trial_stage(c.in, c.area)), c.want) << c.in.value_or("<absent>") << " / " << c.area;

  // Unlike the stage itself, its source ignores case and has no error: whatever is not "manual"
  // after trimming becomes "auto".
  EXPECT_EQ(db::normalize_trial_stage_source(" MANUAL "), "manual");
  EXPECT_EQ(db::normalize_trial_stage_source("manually"), "auto");
  EXPECT_EQ(db::normalize_trial_stage_source(std::nullopt), "auto");
}

TEST(Vocabulary, KnownPartyRoleDecidesTheSide) {
  struct Case { std::string role; Opt side; std::string area; std::string want; };
  // A known role beats the side passed in, so "appellant_def" with "plaintiff" gives "defendant".
  // With an unknown or empty role the side goes through the usual normalising, which turns an
  // absent one into "na" and refuses "Plaintiff".
  const Case cases[] = {
      {"appellant_def", "plaintiff", "civil", "defendant"},
      {" counterclaim_plaintiff ", std::nullopt, "civil", "defendant"},
      {"labor_counter_claimant", std::nullopt, "civil", "respondent"},
      {"collateral_civil_plaintiff", std::nullopt, "criminal", "victim_rep"},
      {"outsider_objector", "plaintiff", "civil", "na"},
      {"agent", "plaintiff", "civil", "plaintiff"},  // unknown role: the side as given
      {"", "respondent", "civil", "respondent"},
      {"Plaintiff", std::nullopt, "civil", "na"},     // roles are case-sensitive
      {"Plaintiff", "Plaintiff", "civil",
       "ERR 不支持的我方立场: Plaintiff（可选：na, plaintiff, defendant, claimant, respondent, defender, victim_rep）"},
      {"plaintiff", "defendant", "non_litigation", "na"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(out(db::derive_client_side_from_party_role(c.role, c.side, c.area)), c.want) << c.role;
  EXPECT_EQ(db::default_filing_profile("admin_review"), "administrative");
  EXPECT_EQ(db::default_filing_profile("labor_arbitration"), "labor_arbitration");
  EXPECT_EQ(db::default_filing_profile("retrial"), std::nullopt);
}

}  // namespace
