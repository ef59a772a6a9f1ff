/*
 * Translates between the agent's line output and the event objects sent to the front end. Reading
 * is tolerant: a field that is missing or of the wrong type becomes an empty optional without
 * spoiling the rest of the line. Writing puts null for each empty optional, so an event has the
 * same keys whatever the line contained. Closing events made by the application itself go through
 * the same writer.
 */
#include "chat/agent_lines.h"

#include "util/text.h"

namespace chat {

namespace {

std::optional<std::string> text_of(const util::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> count_of(const util::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  // A present value that does not read as an unsigned 64-bit number is treated like an absent one.
  auto r = util::read_json_value<std::uint64_t>(*it);
  return r ? std::optional(*r) : std::nullopt;
}

// The list when every element reads as T; nothing otherwise.
template <class T>
std::optional<std::vector<T>> list_of(const util::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  // One unreadable element drops the whole list: of three citations, one without "label" leaves no
  // citations at all. An empty array is different; it reads as a list with no elements and is
  // later written as [] instead of null.
  auto r = util::read_json_value<std::vector<T>>(*it);
  return r ? std::optional(std::move(*r)) : std::nullopt;
}

util::OrderedJson citations_json(const std::vector<ChatCitation>& list) {
  util::OrderedJson out = util::OrderedJson::array();
  for (const auto& c : list) {
    util::OrderedJson j;
    j["doc_id"] = c.doc_id;
    j["doc_title"] = c.doc_title;
    j["page_no"] = c.page_no;
    j["label"] = c.label;
    out.push_back(std::move(j));
  }
  return out;
}

util::OrderedJson traces_json(const std::vector<ChatToolTrace>& list) {
  util::OrderedJson out = util::OrderedJson::array();
  for (const auto& t : list) {
    util::OrderedJson j;
    j["round"] = t.round;
    j["tool"] = t.tool;
    j["args"] = t.args;
    j["summary"] = t.summary;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

void read_record(util::RecordReader& r, ChatCitation& in) {
  r.required("doc_id", in.doc_id);
  r.required("doc_title", in.doc_title);
  r.required("page_no", in.page_no);
  r.required("label", in.label);
}

void read_record(util::RecordReader& r, ChatToolTrace& in) {
  r.required("round", in.round);
  r.required("tool", in.tool);
  r.required("args", in.args);
  r.required("summary", in.summary);
}

std::optional<AgentLine> read_agent_line(const std::string& raw) {
  // Invalid UTF-8 is replaced before parsing, so a stray byte inside a string does not cost the
  // whole line.
  const std::string line = util::trim(util::from_utf8_lossy(raw));
  if (line.empty()) return std::nullopt;
  const util::Json v = util::parse_json_lenient(line);
  // Broken JSON such as {"event": yields nothing and the caller skips the line, whereas a bare 42
  // parses and yields the default "info" line below.
  if (v.is_discarded()) return std::nullopt;
  AgentLine out;
  if (!v.is_object()) return out;
  // The default "info" is overwritten only by a string, so a line without a usable "event" still
  // has a name and does not end the turn.
  if (auto e = text_of(v, "event")) out.event = *e;
  out.content = text_of(v, "content");
  out.reasoning = text_of(v, "reasoning");
  out.round = count_of(v, "round");
  out.tool = text_of(v, "tool");
  out.args = text_of(v, "args");
  out.summary = text_of(v, "summary");
  out.citations = list_of<ChatCitation>(v, "citations");
  out.tool_traces = list_of<ChatToolTrace>(v, "tool_traces");
  // The token counts come nested and are lifted to the top level: {"usage":{"total_tokens":120}}
  // becomes total_tokens 120 in the event. The object check is needed before looking up keys in
  // it.
  if (auto usage = v.find("usage"); usage != v.end() && usage->is_object()) {
    out.total_tokens = count_of(*usage, "total_tokens");
    out.cached_tokens = count_of(*usage, "cached_tokens");
  }
  out.elapsed_ms = count_of(v, "elapsed_ms");
  out.message = text_of(v, "message");
  out.deliverable_kind = text_of(v, "deliverable_kind");
  out.skill_title = text_of(v, "skill_title");
  return out;
}

// The identifiers come from the caller and not from the agent's line, so an agent cannot direct
// its output to another job or case.
util::OrderedJson chat_event(const std::string& job_id, const std::string& case_id, const AgentLine& line) {
  util::OrderedJson j;
  j["job_id"] = job_id;
  j["case_id"] = case_id;
  j["event"] = line.event;
  j["content"] = util::or_null(line.content);
  j["reasoning"] = util::or_null(line.reasoning);
  j["round"] = util::or_null(line.round);
  j["tool"] = util::or_null(line.tool);
  j["args"] = util::or_null(line.args);
  j["summary"] = util::or_null(line.summary);
  // The lists need their own conversion to keep the key order of each element. The explicit null
  // object gives both branches of the conditional the same type.
  j["citations"] = line.citations ? citations_json(*line.citations) : util::OrderedJson(nullptr);
  j["tool_traces"] = line.tool_traces ? traces_json(*line.tool_traces) : util::OrderedJson(nullptr);
  j["total_tokens"] = util::or_null(line.total_tokens);
  j["cached_tokens"] = util::or_null(line.cached_tokens);
  j["elapsed_ms"] = util::or_null(line.elapsed_ms);
  j["message"] = util::or_null(line.message);
  j["deliverable_kind"] = util::or_null(line.deliverable_kind);
  j["skill_title"] = util::or_null(line.skill_title);
  return j;
}

util::OrderedJson chat_closing_event(const std::string& job_id, const std::string& case_id, const std::string& event,
                                     const std::string& message) {
  // The fields left untouched are empty optionals and come out as null, which gives a closing
  // event the same shape as a relayed one.
  AgentLine line;
  line.event = event;
  line.message = message;
  return chat_event(job_id, case_id, line);
}

}  // namespace chat
