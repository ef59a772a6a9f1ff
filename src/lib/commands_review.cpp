// Review commands: the pending-verification queue and the anomalies.
#include "db/anomalies.h"
#include "db/pending.h"
#include "db/vault.h"
#include "lib/commands.h"

namespace lib {

namespace {

// The listing's fixed length; the command has no argument for it.
constexpr std::int64_t kPendingListLimit = 500;

Answer list_pending(Call& c) {
  auto case_id = c.args.req<std::string>("caseId");
  auto status = c.args.opt<std::string>("status");
  auto category = c.args.opt<std::string>("category");
  auto doc_id = c.args.opt<std::string>("docId");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  // This handler opens the connection itself, because the query takes a connection and not a path.
  // It is a local object, so it lives through the query and the conversion and is released on
  // every return.
  auto conn = db::open_conn(c.app.get_db_path());
  if (!conn) return std::unexpected(conn.error());
  // The nullopt fills a parameter that this command does not offer to its caller. With the fixed
  // limit of 500, a case with 620 matching items would yield no more than 500 of them, and the
  // caller cannot ask for more.
  auto r = db::query_pending_internal(*conn, case_id, status, category, doc_id, std::nullopt, kPendingListLimit);
  if (!r) return std::unexpected(r.error());
  return db::to_json(*r);
}

Answer update_pending(Call& c) {
  auto id = c.args.req<std::string>("id");
  auto status = c.args.req<std::string>("status");
  // The note is optional and stays absent when it is not sent, so the database call can tell that
  // from an empty note.
  auto note = c.args.opt<std::string>("lawyerNote");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  auto r = db::update_pending_verification(c.app.get_db_path(), id, status, note);
  if (!r) return std::unexpected(r.error());
  return db::to_json(*r);
}

Answer list_anomalies(Call& c) {
  auto case_id = c.args.req<std::string>("caseId");
  auto status = c.args.opt<std::string>("status");
  auto type = c.args.opt<std::string>("anomalyType");
  auto severity = c.args.opt<std::string>("severity");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  const auto db_path = c.app.get_db_path();
  // Of the four handlers here, only this one makes sure of the schema first. A failure there is
  // returned as the command's error, and the list is not read.
  if (auto s = db::ensure_schema_once(db_path, c.app.vault_root); !s) return std::unexpected(s.error());
  auto r = db::list_anomalies(db_path, case_id, status, type, severity);
  if (!r) return std::unexpected(r.error());
  return db::to_json(*r);
}

Answer update_anomaly(Call& c) {
  auto id = c.args.req<std::string>("id");
  auto status = c.args.req<std::string>("status");
  auto note = c.args.opt<std::string>("lawyerNote");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  auto r = db::update_anomaly(c.app.get_db_path(), id, status, note);
  if (!r) return std::unexpected(r.error());
  // The answer is built from what the update returned, not from the arguments.
  return db::to_json(*r);
}

}  // namespace

void register_review_commands(CommandTable& t) {
  t["list_pending_verifications"] = {Shape::Quick, list_pending};
  t["update_pending_verification"] = {Shape::Quick, update_pending};
  t["list_anomalies"] = {Shape::Quick, list_anomalies};
  t["update_anomaly"] = {Shape::Quick, update_anomaly};
}

}  // namespace lib
