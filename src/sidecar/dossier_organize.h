// Dossier organization through the engine: evidence catalogs, a proposed
// organization (by rules or with a model) and writing a chosen one into the
// vault. Each runs one `core.cli` process through the one-shot call and
// answers the engine's value unchanged or one message.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "util/json.h"

namespace sidecar {

struct DetectCatalogsRequest {
  static constexpr bool kAllowArray = true;
  std::string case_id;
  std::optional<std::vector<std::string>> doc_ids;
};

struct ProposeOrganizeRequest {
  static constexpr bool kAllowArray = true;
  std::string case_id;
  std::optional<std::vector<std::string>> doc_ids;
  std::string mode;
  std::optional<std::string> thinking;
  std::optional<bool> use_catalog;
  std::optional<std::vector<std::string>> catalog_ids;
  std::optional<std::string> split_granularity;
  std::optional<std::string> explicit_party;
};

struct OrganizeGroupInput {
  static constexpr bool kAllowArray = true;
  std::string title;
  std::string doc_type;
  std::optional<double> confidence;
  std::vector<std::string> page_ids;
  std::optional<std::string> submitting_party;
  std::optional<std::string> party_reason;
  std::optional<std::string> material_role;
  std::optional<std::string> evidence_no;
  std::optional<std::string> bundle_parent;
};

struct ApplyOrganizeRequest {
  static constexpr bool kAllowArray = true;
  std::string case_id;
  std::vector<OrganizeGroupInput> groups;
};

void read_record(util::RecordReader& r, DetectCatalogsRequest& v);
void read_record(util::RecordReader& r, ProposeOrganizeRequest& v);
void read_record(util::RecordReader& r, OrganizeGroupInput& v);
void read_record(util::RecordReader& r, ApplyOrganizeRequest& v);

// `organize-catalogs --case-id ID --config-stdin` with {doc_ids}.
std::expected<util::Json, std::string> detect_dossier_catalogs(state::AppState& app,
                                                               const DetectCatalogsRequest& req);

// `organize-propose --case-id ID --mode rules|llm --config-stdin`; "llm" only
// for the exact mode "llm", which looks the case up and adds {vlm, options}
// (their failures end the call before any run).
std::expected<util::Json, std::string> propose_dossier_organization(state::AppState& app,
                                                                    const ProposeOrganizeRequest& req);

// `organize-apply --case-id ID` with {groups}, each group written afresh
// with its nine keys (no flag announces the input).
std::expected<util::Json, std::string> apply_dossier_organization(state::AppState& app,
                                                                  const ApplyOrganizeRequest& req);

// The apply input of a request: {groups: [...]}, the nine keys of each.
util::Json organize_apply_input(const ApplyOrganizeRequest& req);

}  // namespace sidecar
