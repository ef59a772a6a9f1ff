/*
 * Turns a start command, or a port and token, into the entry shapes the clients expect. The JSON
 * builders return only the inner entry and render_mcp_snippet wraps one under the server key,
 * while build_codex_toml_block returns finished text with its variable values quoted by
 * toml_quote.
 */
#include "mcp/entries.h"

#include <cstdio>

#include "mcp/invocation.h"
#include "util/text.h"

namespace mcp {

namespace {

// Makes Python use UTF-8 whatever the locale says, so that non-ASCII text survives the stdio
// pipes. The values are strings, as environment variables must be.
util::Json python_env() { return {{"PYTHONUTF8", "1"}, {"PYTHONIOENCODING", "utf-8"}}; }

}  // namespace

util::Json build_mcp_server_json_obj(std::string_view command, const std::vector<std::string>& args) {
  return {{"command", command}, {"args", args}, {"env", python_env()}};
}

util::Json build_kimi_mcp_server_json_obj(std::string_view command, const std::vector<std::string>& args,
                                          std::string_view cwd) {
  // The time-outs are in milliseconds and equal the 30 and 180 seconds of the Codex table.
  return {{"transport", "stdio"},        {"command", command},          {"args", args},
          {"cwd", cwd},                  {"enabled", true},             {"deferred", false},
          {"startupTimeoutMs", 30000},   {"toolTimeoutMs", 180000},     {"env", python_env()}};
}

util::Json build_gemini_http_mcp_json_obj(std::uint16_t port, std::string_view token) {
  const std::string t = util::trim(token);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  if (!t.empty()) url += "?token=" + t;
  return {{"url", url}, {"headers", {{"Authorization", "Bearer " + t}}}};
}

std::string toml_quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned, because UTF-8 bytes from 0x80 up would be negative as signed chars and be escaped as
  // control characters.
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string build_codex_toml_block(std::string_view command, const std::vector<std::string>& args,
                                   std::string_view cwd) {
  std::string quoted_args;
  for (const auto& a : args) {
    // Works even when the first argument is empty, since its quoted form is already two characters
    // long.
    if (!quoted_args.empty()) quoted_args += ", ";
    quoted_args += toml_quote(a);
  }
  // The header must stay equal to the one codex_config.cpp searches for, or an old table would no
  // longer be found and cut.
  return "[mcp_servers." + std::string(kServerKey) + "]\n" +  //
         "command = " + toml_quote(command) + "\n" +           //
         "args = [" + quoted_args + "]\n" +                    //
         "cwd = " + toml_quote(cwd) + "\n" +                   //
         "startup_timeout_sec = 30\n"
         "tool_timeout_sec = 180\n"
         "default_tools_approval_mode = \"approve\"\n"
         "env = { PYTHONUTF8 = \"1\", PYTHONIOENCODING = \"utf-8\" }\n";
}

std::string render_mcp_snippet(const util::Json& entry) {
  std::string text = util::dump_pretty(util::Json{{"mcpServers", {{kServerKey, entry}}}});
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

}  // namespace mcp
