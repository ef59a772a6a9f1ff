/*
 * Plays a fixed conversation with the MCP server in a child process and condenses its answers into
 * one result. test_mcp_server counts the cases, starts the child and lets run_bounded exchange
 * input and output under the limit. read_self_check_answers then walks the output line by line and
 * passes each result to take_answer, which tells the answers apart by request id. Every failure
 * after that start leaves through failed, so a result holds either a complete success or a
 * message.
 */
#include "mcp/self_check.h"

#include <limits>

#include "db/case_summary.h"
#include "mcp/invocation.h"
#include "proc_util/bounded.h"
#include "proc_util/python.h"
#include "util/text.h"

namespace mcp {

// The ids 1, 2 and 3 are what take_answer branches on, so change both together. The initialized
// notification has no id because JSON-RPC notifications get no answer.
const std::string_view kSelfCheckInput =
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-03-26\","
    "\"capabilities\":{},\"clientInfo\":{\"name\":\"tessorin-selfcheck\",\"version\":\"1.0\"}}}\n"
    "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
    "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\",\"params\":{}}\n"
    "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"list_cases\",\"arguments\":{}}}\n";

namespace {

using Clock = std::chrono::steady_clock;
using util::Json;

// The type is tested before the value is taken, so a missing key and a value of another type both
// give an empty string.
std::string string_or_empty(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An integer number within the signed 64-bit range, else 0.
std::int64_t int_or_zero(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  // Unsigned values are tested first because they may not fit: 9223372036854775808 is one above
  // the signed maximum and gives 0 instead of turning negative.
  if (it->is_number_unsigned())
    return it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(it->get<std::uint64_t>()) : 0;
  // A number with a fraction part, such as 3.0, is not an integer here and gives 0.
  return it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// An entry that is not an object still yields a default case, so the list keeps as many entries as
// the server sent.
McpAuthorizedCase authorized_case(const Json& c) {
  if (!c.is_object()) return {};
  McpAuthorizedCase out;
  out.id = string_or_empty(c, "id");
  out.name = string_or_empty(c, "name");
  out.doc_count = int_or_zero(c, "doc_count");
  out.page_count = int_or_zero(c, "page_count");
  // Both true and the integer 1 switch this on; 2, the string "1" or a missing key leave it off.
  auto redact = c.find("mcp_redact");
  out.mcp_redact = redact != c.end() && ((redact->is_boolean() && redact->get<bool>()) ||
                                         (redact->is_number_integer() && redact->get<std::int64_t>() == 1));
  out.redaction_rules_count = int_or_zero(c, "redaction_rules_count");
  auto status = c.find("redaction_status");
  out.redaction_status = status != c.end() && status->is_string() ? status->get<std::string>() : "off";
  return out;
}

// The tool's data is wrapped twice: the first content item has a text field, and that string is
// itself JSON holding the cases array, hence the second parse. A mismatch at any step returns
// quietly and leaves the list as it was, which does not fail the check.
void take_cases(const Json& result, McpSelfCheckResult& r) {
  auto content = result.find("content");
  if (content == result.end() || !content->is_array() || content->empty()) return;
  const Json& first = content->front();
  if (!first.is_object() || !first.contains("text") || !first["text"].is_string()) return;
  auto parsed = util::parse_json_strict(first["text"].get<std::string>());
  if (!parsed || !parsed->is_object()) return;
  auto cases = parsed->find("cases");
  if (cases == parsed->end() || !cases->is_array()) return;
  for (const auto& c : *cases) r.authorized_cases.push_back(authorized_case(c));
}

// Results with an id other than 1, 2 or 3 are ignored, as are results that are not objects.
void take_answer(std::int64_t id, const Json& result, McpSelfCheckResult& r) {
  if (!result.is_object()) return;
  if (id == 1) {
    r.protocol_version = string_or_empty(result, "protocolVersion");
    if (auto info = result.find("serverInfo"); info != result.end()) {
      r.server_name = info->is_object() ? string_or_empty(*info, "name") : std::string();
      r.server_version = info->is_object() ? string_or_empty(*info, "version") : std::string();
    }
  } else if (id == 2) {
    auto tools = result.find("tools");
    if (tools == result.end() || !tools->is_array()) return;
    // A repeated tool list replaces the earlier one, whereas take_cases appends to what is there.
    r.tool_names.clear();
    for (const auto& t : *tools)
      if (t.is_object() && t.contains("name") && t["name"].is_string()) r.tool_names.push_back(t["name"]);
  } else if (id == 3) {
    take_cases(result, r);
  }
}

std::uint64_t elapsed_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Starts again from a default result so that names, tools or cases read before the failure are not
// reported. The case count survives because it comes from the database and not from the server's
// answers.
McpSelfCheckResult failed(McpSelfCheckResult r, std::string message, Clock::time_point start) {
  const std::uint64_t total = r.total_cases_in_db;
  r = McpSelfCheckResult{};
  r.total_cases_in_db = total;
  r.error = std::move(message);
  r.elapsed_ms = elapsed_since(start);
  return r;
}

std::string limit_text(std::chrono::milliseconds limit) {
  // Whole seconds only, rounded down: 1500 ms gives "1".
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

}  // namespace

util::OrderedJson to_json(const McpAuthorizedCase& c) {
  return {{"id", c.id},
          {"name", c.name},
          {"doc_count", c.doc_count},
          {"page_count", c.page_count},
          {"mcp_redact", c.mcp_redact},
          {"redaction_rules_count", c.redaction_rules_count},
          {"redaction_status", c.redaction_status}};
}

util::OrderedJson to_json(const McpSelfCheckResult& r) {
  util::OrderedJson cases = util::OrderedJson::array();
  for (const auto& c : r.authorized_cases) cases.push_back(to_json(c));
  return {{"ok", r.ok},
          {"protocol_version", r.protocol_version},
          {"server_name", r.server_name},
          {"server_version", r.server_version},
          {"tools_count", r.tool_names.size()},
          {"tool_names", r.tool_names},
          {"authorized_cases", cases},
          {"total_cases_in_db", r.total_cases_in_db},
          {"elapsed_ms", r.elapsed_ms},
          {"error", util::or_null(r.error)}};
}

// Lines that are blank or not a JSON object are skipped, so stray log output between the answers
// does no harm. The two fields tested at the end decide whether the handshake counts as complete.
std::optional<std::string> read_self_check_answers(std::string_view output, McpSelfCheckResult& r) {
  const std::string text = util::from_utf8_lossy(output);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // A last line without a line feed is still read, up to the end of the text.
    if (nl == std::string::npos) nl = text.size();
    const std::string line = util::trim(std::string_view(text).substr(start, nl - start));
    start = nl + 1;
    if (line.empty()) continue;
    auto v = util::parse_json_strict(line);
    if (!v || !v->is_object()) continue;
    // The first message with this key ends the reading, whatever its id and even if the value is
    // null.
    if (auto err = v->find("error"); err != v->end()) return "MCP JSON-RPC 返回错误: " + util::dump_compact(*err);
    auto id = v->find("id");
    auto result = v->find("result");
    // Notifications and requests from the server carry no result and are passed over here.
    if (id == v->end() || !id->is_number_integer() || id->get<std::int64_t>() < 0 || result == v->end()) continue;
    take_answer(id->get<std::int64_t>(), *result, r);
  }
  // Cases are not required: a missing or empty list_cases answer still lets the check succeed.
  if (r.server_name.empty() || r.tool_names.empty()) return std::string("MCP 握手未返回完整的 serverInfo 或 tools 列表");
  return std::nullopt;
}

McpSelfCheckResult test_mcp_server(state::AppState& app, std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  const McpInvocation inv = resolve_mcp_invocation(app);
  McpSelfCheckResult r;
  // When the listing fails the count stays 0 and the check goes on.
  if (auto cases = db::list_cases(inv.db_path)) r.total_cases_in_db = cases->size();

  proc_util::Command cmd = proc_util::python_command(inv.command);
  for (const auto& a : inv.args) cmd.arg(a);
  cmd.dir(inv.cwd);
  cmd.in = cmd.out = cmd.err = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(cmd);
  if (!child) return failed(std::move(r), "无法启动 MCP 进程: " + child.error(), start);

  auto out = proc_util::run_bounded(*child, kSelfCheckInput, limit, kSelfCheckOutputCap);
  if (!out) {
    if (out.error().kind == proc_util::BoundedFailure::WriteFailed)
      return failed(std::move(r), "写入 MCP stdin 失败: " + out.error().text, start);
    if (out.error().kind == proc_util::BoundedFailure::WaitFailed)
      return failed(std::move(r), "等待 MCP 自检进程失败: " + out.error().text, start);
    // The two other kinds were handled above, so what remains is reported as the time-out.
    return failed(std::move(r), "MCP 自检超时（" + limit_text(limit) + " 秒），已终止进程", start);
  }
  // Tested before the answers are read, so a server that answered and then crashed is reported as
  // a crash, with its error output.
  if (!out->status.success()) {
    // A process ended by a signal has no exit code of its own, so the message shows "None".
    const std::string code = out->status.signal != 0 ? "None" : std::to_string(out->status.code);
    return failed(std::move(r),
                  "MCP 服务异常退出 (code=" + code + "): " + util::trim(util::from_utf8_lossy(out->err)), start);
  }
  if (auto message = read_self_check_answers(out->out, r)) return failed(std::move(r), *message, start);
  r.ok = true;
  r.elapsed_ms = elapsed_since(start);
  return r;
}

}  // namespace mcp
