/*
 * Carries the three steps of organizing a dossier, from finding catalogs through proposing groups
 * to applying them, each as one engine run with a JSON input. Optional request fields are turned
 * into explicit nulls or defaults before the run, so the engine sees a steady set of keys. Nothing
 * is kept between the steps: the caller takes a proposal and sends the chosen groups back in the
 * apply request. Only a proposal in "llm" mode needs the case's model settings.
 */
#include "sidecar/dossier_organize.h"

#include "sidecar/model_payload.h"
#include "sidecar/one_shot.h"

namespace sidecar {

namespace {

// The three sets differ in wording alone; their flags are the same, and the values must stay in
// the field order of EngineTexts.
const EngineTexts kCatalogs{"启动证据目录检测失败", "等待证据目录检测失败", "检测证据目录失败", false,
                            "解析证据目录检测结果失败", true};
const EngineTexts kPropose{"启动卷宗整理分析失败", "等待卷宗整理分析失败", "生成整理方案失败", false,
                           "解析整理方案失败", true};
const EngineTexts kApply{"启动卷宗整理写库失败", "等待卷宗整理写库失败", "执行卷宗整理失败", false, "解析整理结果失败",
                         true};

}  // namespace

void read_record(util::RecordReader& r, DetectCatalogsRequest& v) {
  r.required("case_id", v.case_id);
  r.optional("doc_ids", v.doc_ids);
}

void read_record(util::RecordReader& r, ProposeOrganizeRequest& v) {
  r.required("case_id", v.case_id);
  r.optional("doc_ids", v.doc_ids);
  // Taken as plain text with no check here; propose_dossier_organization decides what an unknown
  // mode means.
  r.required("mode", v.mode);
  r.optional("thinking", v.thinking);
  r.optional("use_catalog", v.use_catalog);
  r.optional("catalog_ids", v.catalog_ids);
  r.optional("split_granularity", v.split_granularity);
  r.optional("explicit_party", v.explicit_party);
}

// Title, document type and page ids must be present. The other six may be missing and are later
// sent as null.
void read_record(util::RecordReader& r, OrganizeGroupInput& v) {
  r.required("title", v.title);
  r.required("doc_type", v.doc_type);
  r.optional("confidence", v.confidence);
  r.required("page_ids", v.page_ids);
  r.optional("submitting_party", v.submitting_party);
  r.optional("party_reason", v.party_reason);
  r.optional("material_role", v.material_role);
  r.optional("evidence_no", v.evidence_no);
  r.optional("bundle_parent", v.bundle_parent);
}

void read_record(util::RecordReader& r, ApplyOrganizeRequest& v) {
  r.required("case_id", v.case_id);
  r.required("groups", v.groups);
}

std::expected<util::Json, std::string> detect_dossier_catalogs(state::AppState& app,
                                                               const DetectCatalogsRequest& req) {
  // An absent `doc_ids` goes out as null and an empty list as [], so the two stay distinct in the
  // input.
  EngineCall call{"organize-catalogs", {"--case-id", req.case_id, "--config-stdin"},
                  util::Json{{"doc_ids", util::Json(util::or_null(req.doc_ids))}}};
  return run_engine_json(app, call, kCatalogs);
}

std::expected<util::Json, std::string> propose_dossier_organization(state::AppState& app,
                                                                    const ProposeOrganizeRequest& req) {
  // The comparison is exact, so "LLM" or an empty mode runs by rules. The arguments below are
  // chosen from this flag, so the engine never receives the caller's own spelling.
  const bool llm = req.mode == "llm";
  // Fills in what the caller left out. A request with only a case id and mode "rules" sends null
  // for both id lists, false for `use_catalog`, "document" for `split_granularity` and "" for
  // `explicit_party`.
  util::Json input{{"doc_ids", util::Json(util::or_null(req.doc_ids))},
                   {"use_catalog", req.use_catalog.value_or(false)},
                   {"catalog_ids", util::Json(util::or_null(req.catalog_ids))},
                   {"split_granularity", req.split_granularity.value_or("document")},
                   {"explicit_party", req.explicit_party.value_or("")}};
  if (llm) {
    // `thinking` matters only here; a run by rules neither uses it nor looks the case up.
    auto model = case_model_block(app, req.case_id, req.thinking);
    if (!model) return std::unexpected(model.error());
    // Merges the model's top-level keys into the input. It must follow the defaults and precede
    // the call below, which moves `input` away.
    input.update(model->config);
  }
  EngineCall call{"organize-propose",
                  {"--case-id", req.case_id, "--mode", llm ? "llm" : "rules", "--config-stdin"},
                  std::move(input)};
  return run_engine_json(app, call, kPropose);
}

// Writes the groups in request order from the parsed records, so extra keys in the caller's JSON
// do not reach the engine.
util::Json organize_apply_input(const ApplyOrganizeRequest& req) {
  // Starts as an array so that a request without groups sends [] and not null.
  util::Json groups = util::Json::array();
  for (const auto& g : req.groups) {
    // A missing confidence is sent as null, which keeps it apart from a real 0.
    groups.push_back(util::Json{{"title", g.title},
                                {"doc_type", g.doc_type},
                                {"confidence", util::Json(util::or_null(g.confidence))},
                                {"page_ids", g.page_ids},
                                {"submitting_party", util::Json(util::or_null(g.submitting_party))},
                                {"party_reason", util::Json(util::or_null(g.party_reason))},
                                {"material_role", util::Json(util::or_null(g.material_role))},
                                {"evidence_no", util::Json(util::or_null(g.evidence_no))},
                                {"bundle_parent", util::Json(util::or_null(g.bundle_parent))}});
  }
  return util::Json{{"groups", std::move(groups)}};
}

std::expected<util::Json, std::string> apply_dossier_organization(state::AppState& app,
                                                                  const ApplyOrganizeRequest& req) {
  EngineCall call{"organize-apply", {"--case-id", req.case_id}, organize_apply_input(req)};
  return run_engine_json(app, call, kApply);
}

}  // namespace sidecar
