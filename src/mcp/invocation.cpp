/*
 * Turns the application's interpreter, data root and database path into the texts a client needs
 * to start the server, and quotes them for a shell.
 */
#include "mcp/invocation.h"

#include <system_error>

#include "proc_util/python.h"

namespace mcp {

namespace fs = std::filesystem;

namespace {

// The canonical form when the file system gives one, else the path itself.
std::string display_resolved(const fs::path& p) {
  std::error_code ec;
  fs::path resolved = fs::canonical(p, ec);
  return proc_util::clean_display_path(ec ? p : resolved);
}

}  // namespace

McpInvocation resolve_mcp_invocation(state::AppState& app) {
  McpInvocation inv;
  inv.command = display_resolved(app.python_path);
  const std::string script = display_resolved(app.vault_root / "core" / "mcp_server.py");
  inv.db_path = display_resolved(app.get_db_path());
  inv.cwd = display_resolved(app.vault_root);
  // The script must stay first, because cli_command_line takes it from the front of this list.
  inv.args = {script, "--db", inv.db_path};
  return inv;
}

std::string shell_quote_value(std::string_view value) {
  // A single quote alone needs no special care: it's becomes "it's". With a dollar sign, a$b
  // becomes 'a$b', so the shell does not expand it.
  if (value.find_first_of("\"\\$`") == std::string_view::npos) return std::string("\"").append(value).append("\"");
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string cli_command_line(const McpInvocation& inv) {
  const std::string script = inv.args.empty() ? std::string() : inv.args.front();
  return shell_quote_value(inv.command) + " " + shell_quote_value(script) + " --db " + shell_quote_value(inv.db_path);
}

}  // namespace mcp
