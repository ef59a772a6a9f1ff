// MCP commands: the client catalogue and the client configurations.
#include "lib/commands.h"
#include "mcp/catalogue.h"
#include "mcp/install.h"

namespace lib {

namespace {

Answer text_answer(const std::expected<std::string, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return util::OrderedJson(*r);
}

}  // namespace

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
    return mcp::to_json(mcp::install_all_detected_mcp_configs(c.app));
  }};
}

}  // namespace lib
