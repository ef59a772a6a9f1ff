// Case commands: the case list, create, update, re-stage and delete, the
// case groups and the two folder bindings.
#include <algorithm>

#include "db/case_folders.h"
#include "db/case_groups.h"
#include "db/cases.h"
#include "db/vault.h"
#include "lib/commands.h"
#include "util/text.h"

namespace lib {

namespace {

// Creating, updating, re-staging, grouping and binding a folder all end here, so each of these
// commands answers a case summary on success.
Answer summary_answer(const db::Result<db::CaseSummary>& r) {
  if (!r) return std::unexpected(r.error());
  return db::to_json(*r);
}

// The commands that create, rename or delete a group answer a list of group names through this.
Answer groups_answer(const db::Result<std::vector<std::string>>& r) {
  if (!r) return std::unexpected(r.error());
  return util::OrderedJson(*r);
}

// Absent, empty and whitespace-only text all count as not given. Creation uses this to skip its
// optional steps, while update_case tests for presence alone.
bool given_not_blank(const std::optional<std::string>& v) { return v && !util::trim(*v).empty(); }

// The case dialog's fields in the order the command reads them.
struct CaseArgs {
  db::CaseFields fields;
  // Kept apart from `fields` because the folder and the group are stored by calls of their own,
  // after the case row.
  std::optional<std::string> source_dir, group_name;
};

// Only the name and the security level are required. The caller must check ok() afterwards and
// drop the result on failure, since this function reports nothing itself.
CaseArgs read_case_args(Args& a) {
  CaseArgs c;
  c.fields.name = a.req<std::string>("name");
  c.fields.case_number = a.opt<std::string>("caseNumber");
  c.fields.security_level = a.req<std::string>("securityLevel");
  c.fields.practice_area = a.opt<std::string>("practiceArea");
  c.fields.client_side = a.opt<std::string>("clientSide");
  c.fields.filing_profile = a.opt<std::string>("filingProfile");
  c.source_dir = a.opt<std::string>("sourceDir");
  c.group_name = a.opt<std::string>("groupName");
  c.fields.trial_stage = a.opt<std::string>("trialStage");
  c.fields.trial_stage_source = a.opt<std::string>("trialStageSource");
  c.fields.client_party_role = a.opt<std::string>("clientPartyRole");
  return c;
}

bool group_is_stored(const std::filesystem::path& db_path, const std::string& name) {
  auto conn = db::open_conn(db_path);
  if (!conn) return false;
  auto groups = db::query_case_groups_conn(*conn);
  // The name is trimmed before the comparison, so " A " finds a stored "A"; letter case still
  // counts.
  return std::find(groups.begin(), groups.end(), util::trim(name)) != groups.end();
}

// The project folder's guards before the case row is touched, so a refused
// folder leaves the case as it was.
db::Status check_source_dir(state::AppState& app, const CaseArgs& c) {
  // A blank or absent folder has nothing to check and counts as success.
  if (!given_not_blank(c.source_dir)) return {};
  // Only the verdict is used here. The binding step later gets the original text and does its own
  // validation.
  auto folder = db::check_case_folder(*c.source_dir, app.vault_root);
  if (!folder) return std::unexpected(folder.error());
  return {};
}

// Creation with its follow-up steps. A failed group or folder step removes
// the new case (and a group name that only it brought), so the failure
// leaves nothing behind and trying again makes no duplicate.
Answer create_case(state::AppState& app, const CaseArgs& c) {
  // The steps run in a fixed order: schema, folder check, case row, group, folder binding. Up to
  // the row a failure can simply be returned; after it, each failure has to go through `undo`.
  const auto db_path = app.get_db_path();
  if (auto r = db::ensure_schema_once(db_path, app.vault_root); !r) return std::unexpected(r.error());
  if (auto r = check_source_dir(app, c); !r) return std::unexpected(r.error());
  auto created = db::create_case_with_stage(db_path, c.fields);
  if (!created) return std::unexpected(created.error());
  // Copied because `created` is moved from below, while `undo` and the later steps still need the
  // id.
  const std::string id = created->id;
  // Must be asked before set_case_group runs, since afterwards the name could be there because of
  // this very case. If "A" was not stored, a failed folder step removes the case and "A"; if it
  // was, only the case is removed and "A" stays for the others.
  const bool new_group = given_not_blank(c.group_name) && !group_is_stored(db_path, *c.group_name);
  // Captures by reference, so it may only be called inside this function. It answers the message
  // of the step that failed; the results of the clean-up calls are ignored so that they cannot
  // hide that cause.
  auto undo = [&](const std::string& message) -> Answer {
    (void)db::delete_case(db_path, id);
    if (new_group) (void)db::delete_case_group(db_path, *c.group_name);
    return std::unexpected(message);
  };
  // Holds the summary from the most recent step, so the final answer shows the group and folder
  // once they are set. With neither given, it is the summary from the creation.
  db::Result<db::CaseSummary> latest = std::move(created);
  if (given_not_blank(c.group_name)) {
    latest = db::set_case_group(db_path, id, c.group_name);
    if (!latest) return undo(latest.error());
  }
  // The folder comes last, so when it fails the group may already be set, and `undo` has both to
  // take back.
  if (given_not_blank(c.source_dir)) {
    latest = db::validate_and_bind_case_source_dir(db_path, app.vault_root, id, c.source_dir);
    if (!latest) return undo(latest.error());
  }
  return summary_answer(latest);
}

// Unlike creation this has no undo: fields stored before a failed group or folder step stay
// stored. Checking the folder ahead of the row keeps the foreseeable refusals from getting that
// far.
Answer update_case(state::AppState& app, const std::string& case_id, const CaseArgs& c) {
  const auto db_path = app.get_db_path();
  if (auto r = check_source_dir(app, c); !r) return std::unexpected(r.error());
  auto latest = db::update_case_with_stage(db_path, case_id, c.fields);
  if (!latest) return std::unexpected(latest.error());
  // Tests for presence and not for text: a blank name is still passed on to set_case_group, while
  // an absent one leaves the group alone. Using given_not_blank here would drop that difference.
  if (c.group_name) {
    latest = db::set_case_group(db_path, case_id, c.group_name);
    if (!latest) return std::unexpected(latest.error());
  }
  // Follows the same rule as the group: a blank folder passes check_source_dir and still reaches
  // the binding call, and an absent one leaves the binding alone. The binding's own summary is
  // answered because it is the latest.
  if (c.source_dir) return summary_answer(db::validate_and_bind_case_source_dir(db_path, app.vault_root, case_id,
                                                                              c.source_dir));
  return summary_answer(latest);
}

}  // namespace

void register_cases_commands(CommandTable& t) {
  t["list_cases"] = {Shape::Async, [](Call& c) -> Answer {
                       const auto db_path = c.app.get_db_path();
                       // The schema has to be assured before the list is queried; its error
                       // message is answered as it is.
                       if (auto r = db::ensure_schema_once(db_path, c.app.vault_root); !r)
                         return std::unexpected(r.error());
                       auto list = db::list_cases(db_path);
                       if (!list) return std::unexpected(list.error());
                       return db::to_json(*list);
                     }};
  t["create_case"] = {Shape::Async, [](Call& c) -> Answer {
                        CaseArgs args = read_case_args(c.args);
                        // Checked before create_case, so a missing name or security level is
                        // refused before the database is touched.
                        if (!c.args.ok()) return std::unexpected(c.args.error());
                        return create_case(c.app, args);
                      }};
  t["update_case"] = {Shape::Async, [](Call& c) -> Answer {
                        auto case_id = c.args.req<std::string>("caseId");
                        CaseArgs args = read_case_args(c.args);
                        if (!c.args.ok()) return std::unexpected(c.args.error());
                        return update_case(c.app, case_id, args);
                      }};
  t["update_case_trial_stage"] = {Shape::Async, [](Call& c) -> Answer {
                                    auto case_id = c.args.req<std::string>("caseId");
                                    auto stage = c.args.opt<std::string>("trialStage");
                                    auto source = c.args.opt<std::string>("trialStageSource");
                                    auto role = c.args.opt<std::string>("clientPartyRole");
                                    auto side = c.args.opt<std::string>("clientSide");
                                    if (!c.args.ok()) return std::unexpected(c.args.error());
                                    const auto db_path = c.app.get_db_path();
                                    if (auto r = db::ensure_schema_once(db_path, c.app.vault_root); !r)
                                      return std::unexpected(r.error());
                                    // The stage, source, role and side are all optional strings,
                                    // so swapping two of them would still compile. The role goes
                                    // before the side here, and both before nothing else.
                                    return summary_answer(
                                        db::update_case_trial_stage(db_path, case_id, stage, source, role, side));
                                  }};
  t["delete_case"] = {Shape::Quick, [](Call& c) -> Answer {
                        auto case_id = c.args.req<std::string>("caseId");
                        if (!c.args.ok()) return std::unexpected(c.args.error());
                        if (auto r = db::delete_case(c.app.get_db_path(), case_id); !r)
                          return std::unexpected(r.error());
                        // The case is gone, so there is no summary to give; success is a JSON
                        // null.
                        return nullptr;
                      }};

  t["list_case_groups"] = {Shape::Quick, [](Call& c) -> Answer {
                             const auto db_path = c.app.get_db_path();
                             if (auto r = db::ensure_schema_once(db_path, c.app.vault_root); !r)
                               return std::unexpected(r.error());
                             auto conn = db::open_conn(db_path);
                             if (!conn) return std::unexpected(conn.error());
                             // The query returns the names directly, without a result to test, so
                             // opening the connection is the last step that can fail here.
                             return util::OrderedJson(db::query_case_groups_conn(*conn));
                           }};
  t["create_case_group"] = {Shape::Quick, [](Call& c) -> Answer {
                              auto name = c.args.req<std::string>("name");
                              if (!c.args.ok()) return std::unexpected(c.args.error());
                              const auto db_path = c.app.get_db_path();
                              if (auto r = db::ensure_schema_once(db_path, c.app.vault_root); !r)
                                return std::unexpected(r.error());
                              return groups_answer(db::create_case_group(db_path, name));
                            }};
  t["rename_case_group"] = {Shape::Quick, [](Call& c) -> Answer {
                              auto old_name = c.args.req<std::string>("oldName");
                              auto new_name = c.args.req<std::string>("newName");
                              if (!c.args.ok()) return std::unexpected(c.args.error());
                              // Old name first, then new: both are plain strings, and the compiler
                              // would not notice an exchange.
                              return groups_answer(db::rename_case_group(c.app.get_db_path(), old_name, new_name));
                            }};
  t["delete_case_group"] = {Shape::Quick, [](Call& c) -> Answer {
                              auto name = c.args.req<std::string>("name");
                              if (!c.args.ok()) return std::unexpected(c.args.error());
                              return groups_answer(db::delete_case_group(c.app.get_db_path(), name));
                            }};
  t["set_case_group"] = {Shape::Quick, [](Call& c) -> Answer {
                           auto case_id = c.args.req<std::string>("caseId");
                           // An absent group is handed on to set_case_group as absent, whereas
                           // "update_case" skips the call in that situation.
                           auto group = c.args.opt<std::string>("groupName");
                           if (!c.args.ok()) return std::unexpected(c.args.error());
                           return summary_answer(db::set_case_group(c.app.get_db_path(), case_id, group));
                         }};

  t["set_case_source_dir"] = {Shape::Quick, [](Call& c) -> Answer {
                                auto case_id = c.args.req<std::string>("caseId");
                                auto dir = c.args.opt<std::string>("sourceDir");
                                if (!c.args.ok()) return std::unexpected(c.args.error());
                                // No separate folder check is needed ahead of this, because no
                                // other change is made first that a refusal would leave behind.
                                return summary_answer(db::validate_and_bind_case_source_dir(
                                    c.app.get_db_path(), c.app.vault_root, case_id, dir));
                              }};
  // The twin of "set_case_source_dir", with its own argument key, "filingDir", and its own binding
  // call; the two folders are set independently.
  t["set_case_filing_dir"] = {Shape::Quick, [](Call& c) -> Answer {
                                auto case_id = c.args.req<std::string>("caseId");
                                auto dir = c.args.opt<std::string>("filingDir");
                                if (!c.args.ok()) return std::unexpected(c.args.error());
                                return summary_answer(db::validate_and_bind_case_filing_dir(
                                    c.app.get_db_path(), c.app.vault_root, case_id, dir));
                              }};
}

}  // namespace lib
