// Evidence search and the semantic index: search_evidence,
// get_embedding_status and rebuild_case_embeddings.
#include "db/search/embedding_status.h"
#include "db/search/search.h"
#include "db/vault.h"
#include "lib/commands.h"
#include "sidecar/embeddings.h"

namespace lib {

void register_search_commands(CommandTable& t) {
  t["search_evidence"] = {Shape::Async, [](Call& c) -> Answer {
    auto case_id = c.args.req<std::string>("caseId");
    auto query = c.args.req<std::string>("query");
    // Mode, document, section and limit are optional and go to the search as they came. No default
    // or bound is applied here, so a missing limit is not turned into a number at this point.
    auto mode = c.args.opt<std::string>("mode");
    auto doc_id = c.args.opt<std::string>("docId");
    auto section = c.args.opt<std::string>("sectionKey");
    auto limit = c.args.opt<std::int64_t>("limit");
    if (!c.args.ok()) return std::unexpected(c.args.error());
    auto r = db::search_evidence(c.app.get_db_path(), case_id, query, mode, doc_id, section, limit);
    if (!r) return std::unexpected(r.error());
    return db::to_json(*r);
  }};
  t["get_embedding_status"] = {Shape::Quick, [](Call& c) -> Answer {
    auto case_id = c.args.req<std::string>("caseId");
    if (!c.args.ok()) return std::unexpected(c.args.error());
    const auto db_path = c.app.get_db_path();
    // The schema is ensured before the status is read, and on the same path. If that fails, its
    // error is returned in place of a status.
    if (auto s = db::ensure_schema_once(db_path, c.app.vault_root); !s) return std::unexpected(s.error());
    auto r = db::get_embedding_status(db_path, case_id);
    if (!r) return std::unexpected(r.error());
    return db::to_json(*r);
  }};
  t["rebuild_case_embeddings"] = {Shape::Async, [](Call& c) -> Answer {
    auto req = c.args.req<sidecar::RebuildEmbeddingsRequest>("req");
    if (!c.args.ok()) return std::unexpected(c.args.error());
    auto r = sidecar::rebuild_case_embeddings(c.app, req);
    if (!r) return std::unexpected(r.error());
    // This result belongs to the sidecar layer and has its own to_json there; the other two
    // commands convert with the one in db.
    return sidecar::to_json(*r);
  }};
}

}  // namespace lib
