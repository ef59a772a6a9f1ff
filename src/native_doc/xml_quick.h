// A quick reader for the plain XML that spreadsheet writers produce for
// worksheets, several times faster than expat on millions of small cells.
// It accepts only a strict subset: UTF-8 (with or without a byte-order
// mark), an XML declaration naming no other encoding, elements with ASCII
// names, attributes, text, the five predefined entities and character
// references. Anything else (a document type, CDATA, comments, processing
// instructions, another encoding, very deep nesting, a token longer than
// 16 MiB) and every fault of form make it give up; the caller then reads the
// document again with XmlStream, which decides and words any error exactly
// as it always has. So a document it accepts yields the events expat would
// give (text may arrive in other pieces), and one it refuses costs one more
// pass.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "native_doc/xml_stream.h"

namespace native_doc {

class QuickXmlReader {
 public:
  // `handler` must never call stop(): this reader cannot be stopped.
  explicit QuickXmlReader(XmlHandler& handler) : handler_(handler) {}

  // Reads the next piece; `last` marks the end of the document. Returns
  // false once it gave up (the handler may have seen part of the document;
  // later calls keep returning false).
  bool feed(std::string_view chunk, bool last);

 private:
  enum class Step { Done, NeedMore, GiveUp };
  Step step(std::size_t& pos, bool last);
  Step prolog_declaration(std::size_t& pos);
  Step text_run(std::size_t& pos, bool last);
  Step start_tag(std::size_t& pos);
  Step end_tag(std::size_t& pos);
  bool decode_into(std::string_view raw, bool attribute, std::string& out);
  std::size_t name_end(std::size_t pos) const;

  XmlHandler& handler_;
  std::string buf_;          // unread bytes: an unfinished token, then the new piece
  std::string scratch_;      // decoded attribute names and values, NUL-terminated
  std::string text_;         // decoded text when it holds references or line ends
  std::vector<std::size_t> offsets_;
  std::vector<const char*> attrs_;
  std::string stack_;        // open element names, each followed by '\0'
  std::vector<std::size_t> stack_starts_;
  bool started_ = false, had_root_ = false, gave_up_ = false;
};

}  // namespace native_doc
