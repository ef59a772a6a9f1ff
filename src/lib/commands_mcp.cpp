// MCP commands: the client catalogue and configurations, the local HTTP
// service, the self-check and the per-case switches.
#include "db/case_switches.h"
#include "db/vault.h"
#include "lib/commands.h"
#include "mcp/catalogue.h"
#include "mcp/http_service.h"
#include "mcp/install.h"
#include "mcp/self_check.h"

namespace lib {

namespace {

// An error passes through unchanged. The text becomes a JSON string value and is not parsed, so a
// result of {} reaches the caller as a two-character string, not as an empty object.
Answer text_answer(const std::expected<std::string, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return util::OrderedJson(*r);
}

// Starting the service and rotating the token can fail, so both go through here. The status and
// stop commands get a plain status and call mcp::to_json themselves.
Answer status_answer(const std::expected<mcp::McpHttpStatus, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return mcp::to_json(*r);
}

// The test looks at whether the call succeeded, not at the switch: a successful false passes it
// and is answered as JSON false.
Answer switch_answer(const db::Result<bool>& r) {
  if (!r) return std::unexpected(r.error());
  return util::OrderedJson(*r);
}

// The service commands wait for processes and probes: off the dispatcher's
// thread, one at a time (http_service.h).
void register_service_commands(CommandTable& t) {
  t["get_mcp_http_status"] = {Shape::Async, [](Call& c) -> Answer { return mcp::to_json(mcp::get_mcp_http_status(c.app)); }};
  t["start_mcp_http_server"] = {Shape::Async, [](Call& c) -> Answer {
    // Both arguments are read before the one ok() check, so neither is used until both have been
    // accepted. The port's type can hold 0 to 65535.
    auto port = c.args.req<std::uint16_t>("port");
    auto lan = c.args.req<bool>("allowLan");
    if (!c.args.ok()) return std::unexpected(c.args.error());
    return status_answer(mcp::start_mcp_http_server(c.app, port, lan));
  }};
  t["stop_mcp_http_server"] = {Shape::Async, [](Call& c) -> Answer { return mcp::to_json(mcp::stop_mcp_http_server(c.app)); }};
  t["rotate_mcp_http_token"] = {Shape::Async, [](Call& c) -> Answer {
    return status_answer(mcp::rotate_mcp_http_token(c.app));
  }};
  t["test_mcp_server"] = {Shape::Async, [](Call& c) -> Answer { return mcp::to_json(mcp::test_mcp_server(c.app)); }};
}

void register_switch_commands(CommandTable& t) {
  // This switch is written directly, with no schema step before it.
  t["toggle_case_mcp"] = {Shape::Quick, [](Call& c) -> Answer {
    auto id = c.args.req<std::string>("caseId");
    auto enabled = c.args.req<bool>("enabled");
    if (!c.args.ok()) return std::unexpected(c.args.error());
    return switch_answer(db::toggle_case_mcp(c.app.get_db_path(), id, enabled));
  }};
  // The redaction column may be missing in an older vault: the schema first.
  t["toggle_case_mcp_redact"] = {Shape::Quick, [](Call& c) -> Answer {
    auto id = c.args.req<std::string>("caseId");
    auto enabled = c.args.req<bool>("enabled");
    if (!c.args.ok()) return std::unexpected(c.args.error());
    // Read once, so that the schema step and the write below work on the same path. If the schema
    // step fails, the switch is left untouched.
    const auto db_path = c.app.get_db_path();
    if (auto r = db::ensure_schema_once(db_path, c.app.vault_root); !r) return std::unexpected(r.error());
    return switch_answer(db::toggle_case_mcp_redact(db_path, id, enabled));
  }};
}

}  // namespace

// Entries are assigned by name, so registering a name a second time would replace the earlier
// handler. The two helpers called at the end are local to this file and reach the table only
// through this function.
void register_mcp_commands(CommandTable& t) {
  t["get_mcp_client_configs"] = {Shape::Quick, [](Call& c) -> Answer {
    return mcp::to_json(mcp::get_mcp_client_configs(c.app));
  }};
  t["install_mcp_config"] = {Shape::Async, [](Call& c) -> Answer {
    auto id = c.args.req<std::string>("clientId");
    if (!c.args.ok()) return std::unexpected(c.args.error());
    return text_answer(mcp::install_mcp_config(c.app, id));
  }};
  // Both may wait for the service and write many files: off the dispatcher's thread.
  t["uninstall_mcp_config"] = {Shape::Async, [](Call& c) -> Answer {
    auto id = c.args.req<std::string>("clientId");
    if (!c.args.ok()) return std::unexpected(c.args.error());
    return text_answer(mcp::uninstall_mcp_config(c.app, id));
  }};
  t["install_all_detected_mcp_configs"] = {Shape::Async, [](Call& c) -> Answer {
    // The result is converted directly, so this command has no error branch of its own, unlike the
    // install and uninstall of a single client.
    return mcp::to_json(mcp::install_all_detected_mcp_configs(c.app));
  }};
  register_service_commands(t);
  register_switch_commands(t);
}

}  // namespace lib
