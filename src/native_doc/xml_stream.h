// Streaming XML reading through expat for workbook parts. A document type
// declaration is refused outright, so no entity of any kind is defined or
// loaded; names reach the handler without their namespace prefix. A tag
// (or comment) that runs on for more than kMaxXmlMarkupBytes is refused:
// expat would hold all of it, and read it again with every piece.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <expat.h>

namespace native_doc {

// Attributes as expat gives them: name, value, name, value, ..., null.
struct XmlAttrs {
  const char** list;
  // The value of the attribute whose local name is `local`, or null.
  const char* get(std::string_view local) const;
  // The value of the attribute named exactly `qualified` ("calcext:value-type").
  const char* exact(std::string_view qualified) const;
};

inline constexpr std::size_t kMaxXmlMarkupBytes = 4u << 20;

class XmlStream;

class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  virtual void start(std::string_view name, XmlAttrs attrs) = 0;
  virtual void end(std::string_view name) = 0;
  virtual void text(std::string_view) {}

 protected:
  // Ends parsing: with a message it is a failure, without one a quiet stop.
  void stop(std::string message = {});

 private:
  XmlStream* stream_ = nullptr;
  friend class XmlStream;
};

class XmlStream {
 public:
  explicit XmlStream(XmlHandler& handler);
  ~XmlStream();
  XmlStream(const XmlStream&) = delete;
  XmlStream& operator=(const XmlStream&) = delete;

  // Parses the next piece; `last` marks the end of the document. Returns
  // false once the document is malformed or `stop` was called.
  bool feed(std::string_view chunk, bool last);
  // Ends parsing from a handler with a message (or none for a quiet stop).
  void stop(std::string message = {});
  bool stopped_quietly() const { return stopped_ && message_.empty(); }
  // Why parsing failed: the handler's message or expat's, with the line.
  std::string error() const;

 private:
  // Notes that an event began here.
  void saw_event() { last_event_ = XML_GetCurrentByteIndex(parser_); }

  XML_Parser parser_;
  XmlHandler& handler_;
  std::int64_t fed_ = 0, last_event_ = 0;  // bytes given to expat; where the last event began
  bool stopped_ = false;
  std::string message_;
  friend struct XmlCallbacks;
};

// Parses a whole document held in memory.
std::expected<void, std::string> parse_xml(std::string_view doc, XmlHandler& handler);

std::string_view local_name(std::string_view name);

}  // namespace native_doc
