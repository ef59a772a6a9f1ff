// Person commands and the case overview and timeline.
#include "db/overview.h"
#include "db/persons.h"
#include "lib/commands.h"
#include "sidecar/party_refresh.h"

namespace lib {

// The handlers share one pattern: read every argument, check ok() once, make the call, then turn
// its error or value into the answer. A new argument must be read above the ok() check, or its
// failure would go unnoticed.
void register_persons_commands(CommandTable& t) {
  t["update_person_role"] = {Shape::Quick, [](Call& c) -> Answer {
                               auto case_id = c.args.req<std::string>("caseId");
                               auto person_id = c.args.req<std::string>("personId");
                               auto role = c.args.req<std::string>("personRole");
                               if (!c.args.ok()) return std::unexpected(c.args.error());
                               // The person is addressed by case and person id together, here and
                               // in the unlock and client commands.
                               auto r = db::update_person_role(c.app.get_db_path(), case_id, person_id, role);
                               if (!r) return std::unexpected(r.error());
                               // A null answer means only that the call succeeded; the changed
                               // person is not sent back.
                               return nullptr;
                             }};
  // No role is taken: unlocking passes on just the two ids.
  t["unlock_person_role"] = {Shape::Quick, [](Call& c) -> Answer {
                               auto case_id = c.args.req<std::string>("caseId");
                               auto person_id = c.args.req<std::string>("personId");
                               if (!c.args.ok()) return std::unexpected(c.args.error());
                               auto r = db::unlock_person_role(c.app.get_db_path(), case_id, person_id);
                               if (!r) return std::unexpected(r.error());
                               return nullptr;
                             }};
  t["toggle_person_client"] = {Shape::Quick, [](Call& c) -> Answer {
                                 auto case_id = c.args.req<std::string>("caseId");
                                 auto person_id = c.args.req<std::string>("personId");
                                 auto flag = c.args.req<bool>("isOurClient");
                                 if (!c.args.ok()) return std::unexpected(c.args.error());
                                 auto r = db::toggle_person_client(c.app.get_db_path(), case_id, person_id, flag);
                                 if (!r) return std::unexpected(r.error());
                                 // The answer is the value the database call returned, not the
                                 // flag that was sent in.
                                 return util::OrderedJson(*r);
                               }};
  t["upsert_manual_person"] = {Shape::Quick, [](Call& c) -> Answer {
                                 auto case_id = c.args.req<std::string>("caseId");
                                 // The record is filled while the arguments are still unchecked.
                                 // If a required one fails, the half-filled record is dropped at
                                 // the ok() check and never reaches the database.
                                 db::ManualPerson p;
                                 // An absent id stays absent in the record, so the database call
                                 // can tell a person sent without an id from one sent with it.
                                 p.person_id = c.args.opt<std::string>("personId");
                                 p.name = c.args.req<std::string>("name");
                                 p.role = c.args.req<std::string>("personRole");
                                 p.id_card_or_code = c.args.opt<std::string>("idCardOrCode");
                                 p.contact_info = c.args.opt<std::string>("contactInfo");
                                 // This keeps three cases apart: true, false and not given.
                                 // Replacing the optional with a plain boolean would turn "not
                                 // given" into false.
                                 p.is_our_client = c.args.opt<bool>("isOurClient");
                                 if (!c.args.ok()) return std::unexpected(c.args.error());
                                 auto r = db::upsert_manual_person(c.app.get_db_path(), case_id, p);
                                 if (!r) return std::unexpected(r.error());
                                 return db::to_json(*r);
                               }};
  t["get_case_overview"] = {Shape::Async, [](Call& c) -> Answer {
                              auto case_id = c.args.req<std::string>("caseId");
                              if (!c.args.ok()) return std::unexpected(c.args.error());
                              // This must run before the overview is read, so that the overview
                              // shows whatever it changed. Nothing is taken from it here, and the
                              // overview is read afterwards in either case.
                              sidecar::upgrade_case_parties_if_needed(c.app, case_id);
                              auto r = db::get_case_overview(c.app.get_db_path(), case_id);
                              if (!r) return std::unexpected(r.error());
                              return db::to_json(*r);
                            }};
  t["get_case_timeline"] = {Shape::Quick, [](Call& c) -> Answer {
                              auto case_id = c.args.req<std::string>("caseId");
                              // Both filters are optional and are handed on as they came, so an
                              // absent one arrives at the query as absent and not as an empty
                              // string.
                              auto type = c.args.opt<std::string>("eventType");
                              auto person = c.args.opt<std::string>("personName");
                              if (!c.args.ok()) return std::unexpected(c.args.error());
                              auto r = db::get_case_timeline(c.app.get_db_path(), case_id, type, person);
                              if (!r) return std::unexpected(r.error());
                              return db::to_json(*r);
                            }};
}

}  // namespace lib
