/*
 * Wraps expat: XmlStream feeds it pieces, and the static functions in XmlCallbacks turn its C
 * callbacks into XmlHandler calls with prefixes removed. The stream links itself to the handler
 * while it lives, so a handler can end parsing from inside an event. Byte counts kept in feed()
 * and at each element or text event show how much input has produced no event yet.
 */
#include "native_doc/xml_stream.h"

#include <climits>
#include <cstring>

namespace native_doc {

// Cuts after the last colon: "x:row" gives "row", and a name without a colon comes back whole. The
// result views the caller's bytes.
std::string_view local_name(std::string_view name) {
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The first match in document order wins, so with both "r:id" and "id" present the earlier one is
// returned; exact() tells them apart.
const char* XmlAttrs::get(std::string_view local) const {
  for (const char** a = list; a != nullptr && *a != nullptr; a += 2)
    if (local_name(a[0]) == local) return a[1];
  return nullptr;
}

const char* XmlAttrs::exact(std::string_view qualified) const {
  for (const char** a = list; a != nullptr && *a != nullptr; a += 2)
    if (qualified == a[0]) return a[1];
  return nullptr;
}

struct XmlCallbacks {
  static XmlStream& self(void* data) { return *static_cast<XmlStream*>(data); }
  static void start(void* data, const XML_Char* name, const XML_Char** attrs) {
    self(data).saw_event();
    self(data).handler_.start(local_name(name), XmlAttrs{attrs});
  }
  static void end(void* data, const XML_Char* name) {
    self(data).saw_event();
    self(data).handler_.end(local_name(name));
  }
  static void text(void* data, const XML_Char* s, int len) {
    self(data).saw_event();
    self(data).handler_.text(std::string_view(s, static_cast<std::size_t>(len)));
  }
  static void doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    self(data).stop("XML 含有文档类型声明");
  }
  static void entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                     const XML_Char*, const XML_Char*, const XML_Char*) {
    self(data).stop("XML 含有实体声明");
  }
};

void XmlHandler::stop(std::string message) {
  // Without a linked XmlStream this does nothing.
  if (stream_ != nullptr) stream_->stop(std::move(message));
}

XmlStream::XmlStream(XmlHandler& handler) : parser_(XML_ParserCreate(nullptr)), handler_(handler) {
  handler_.stream_ = this;
  XML_SetUserData(parser_, this);
  XML_SetElementHandler(parser_, XmlCallbacks::start, XmlCallbacks::end);
  XML_SetCharacterDataHandler(parser_, XmlCallbacks::text);
  XML_SetStartDoctypeDeclHandler(parser_, XmlCallbacks::doctype);
  XML_SetEntityDeclHandler(parser_, XmlCallbacks::entity);
  XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
}

XmlStream::~XmlStream() {
  // Unlinking first keeps a handler that outlives the stream from reaching a dead object. The
  // handler must itself outlive the stream, as this line writes to it.
  handler_.stream_ = nullptr;
  XML_ParserFree(parser_);
}

void XmlStream::stop(std::string message) {
  // The first stop wins, so a later call cannot replace the message.
  if (stopped_) return;
  stopped_ = true;
  message_ = std::move(message);
  XML_StopParser(parser_, XML_FALSE);
}

bool XmlStream::feed(std::string_view chunk, bool last) {
  if (stopped_) return false;
  // XML_Parse takes its length as an int, so larger pieces go in as slices, none of them marked
  // final.
  while (chunk.size() > INT_MAX / 2) {
    fed_ += INT_MAX / 2;
    if (XML_Parse(parser_, chunk.data(), INT_MAX / 2, XML_FALSE) != XML_STATUS_OK) return false;
    chunk.remove_prefix(INT_MAX / 2);
  }
  fed_ += static_cast<std::int64_t>(chunk.size());
  if (XML_Parse(parser_, chunk.data(), static_cast<int>(chunk.size()), last) != XML_STATUS_OK || stopped_)
    return false;
  // Bytes after the last event are a token expat still holds.
  if (!last && fed_ - last_event_ > static_cast<std::int64_t>(kMaxXmlMarkupBytes)) {
    stop("XML 标记过长（超过 " + std::to_string(kMaxXmlMarkupBytes >> 20) + " MiB）");
    return false;
  }
  return true;
}

std::string XmlStream::error() const {
  if (!message_.empty()) return message_;
  return std::string("XML 格式错误（第 ") + std::to_string(XML_GetCurrentLineNumber(parser_)) +
         " 行）: " + XML_ErrorString(XML_GetErrorCode(parser_));
}

std::expected<void, std::string> parse_xml(std::string_view doc, XmlHandler& handler) {
  XmlStream xs(handler);
  // feed() also returns false after a quiet stop, which counts as success here: the handler had
  // simply seen enough.
  if (!xs.feed(doc, true) && !xs.stopped_quietly()) return std::unexpected(xs.error());
  return {};
}

}  // namespace native_doc
