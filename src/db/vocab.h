// The stored vocabularies of a case (practice area, trial stage and its
// source, client side, detailed party role) and the pure normalisers that
// turn what the case dialog sends into them. None touches the database.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace db {

// "general", "civil", "criminal", "administrative", "non_litigation"; absent
// or blank gives "general". Failure: "不支持的业务类型: {}（可选：{}）".
std::expected<std::string, std::string> normalize_practice_area(const std::optional<std::string>& value);

// The stored stage of an accepted stage name (aliases folded); absent or
// blank gives "first_instance"; a "non_litigation" practice area always
// gives "non_litigation". Failure: "不支持的审级/程序阶段: {}".
std::expected<std::string, std::string> normalize_trial_stage(const std::optional<std::string>& value,
                                                              std::string_view practice_area);

// "manual" when the text is "manual" once trimmed and ASCII-lower-cased,
// otherwise "auto". Never fails.
std::string normalize_trial_stage_source(const std::optional<std::string>& value);

// One of the seven sides; absent, blank or "na" gives "na".
// Failure: "不支持的我方立场: {}（可选：{}）".
std::expected<std::string, std::string> normalize_client_side(const std::optional<std::string>& value);

// The side a known detailed party role belongs to ("na" for a
// non-litigation practice area); for an unknown or empty role, the
// normalised `client_side`, with its failure.
std::expected<std::string, std::string> derive_client_side_from_party_role(std::string_view party_role,
                                                                           const std::optional<std::string>& client_side,
                                                                           std::string_view practice_area);

// "arbitration", "administrative" or "labor_arbitration" for the three
// stages that have a default filing profile; nothing for the others.
std::optional<std::string> default_filing_profile(std::string_view trial_stage);

}  // namespace db
