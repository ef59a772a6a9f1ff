/*
 * Composes the text of a systemd unit from an invocation and three file paths; writing it to disk
 * is left to the caller. Command words and path settings are escaped by different rules, so each
 * has its own function. One value that either function refuses makes build_service_unit_text give
 * up the whole unit.
 */
#include "mcp/service_unit.h"

namespace mcp {

namespace {

bool has_control(std::string_view s) {
  // Read as unsigned because bytes of non-ASCII UTF-8 text can be negative as plain char and would
  // then count as control characters. A line feed must be caught, since it would start a new
  // setting.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::optional<std::string> systemd_exec_word(std::string_view text) {
  if (has_control(text)) return std::nullopt;
  std::string out = "\"";
  // For example, a"b%c comes out as "a\"b%%c" with the outer quotes included.
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  return out + "\"";
}

std::optional<std::string> systemd_path_value(std::string_view path) {
  // Emptiness is tested first because front and back need a character. Demanding a leading slash
  // also rules out a blank at the start.
  if (path.empty() || path.front() != '/' || has_control(path) || is_blank(path.back()) || path.back() == '\\')
    return std::nullopt;
  std::string out;
  for (char c : path) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

std::optional<std::string> build_service_unit_text(const McpInvocation& inv, std::string_view config_file,
                                                   std::string_view audit_log, std::string_view error_log) {
  // Only the first argument is carried over; the words below spell out the options for HTTP
  // themselves.
  const std::string script = inv.args.empty() ? std::string() : inv.args.front();
  std::string exec;
  for (std::string_view word : {std::string_view(inv.command), std::string_view(script), std::string_view("--db"),
                                std::string_view(inv.db_path), std::string_view("--transport"), std::string_view("http"),
                                std::string_view("--config-file"), config_file, std::string_view("--audit-log"),
                                audit_log}) {
    auto quoted = systemd_exec_word(word);
    if (!quoted) return std::nullopt;
    exec += (exec.empty() ? "" : " ") + *quoted;
  }
  auto cwd = systemd_path_value(inv.cwd);
  auto err = systemd_path_value(error_log);
  if (!cwd || !err) return std::nullopt;
  return "# Written by Tessorin: the local MCP HTTP service (read-only case vault access).\n"
         "[Unit]\n"
         "Description=Tessorin MCP HTTP service\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" + exec + "\n" +
         "WorkingDirectory=" + *cwd + "\n" +
         "Environment=\"PYTHONUTF8=1\" \"PYTHONIOENCODING=utf-8\"\n"
         "StandardOutput=null\n"
         "StandardError=append:" + *err + "\n" +
         "Restart=always\n"
         "RestartSec=2\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

}  // namespace mcp
