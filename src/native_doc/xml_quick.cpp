/*
 * Scans buffered XML in one pass and hands elements and text to the handler, giving up at the
 * first construct it does not handle. feed() appends the new piece to buf_, checks the optional
 * declaration once, then lets step() choose a routine for each token. A routine moves pos only
 * once its token is complete, so an unfinished token stays in buf_ and is scanned again from its
 * first byte when more arrives. The names of open elements sit in stack_, which is how an end tag
 * is matched to its start tag. Giving up is final.
 */
#include "native_doc/xml_quick.h"

#include <array>

#include "util/text.h"

namespace native_doc {

namespace {

// A longer unfinished token is left to expat: it bounds both the memory held
// here and the rescanning of a token that arrives in many pieces.
constexpr std::size_t kMaxToken = 1 << 20;
constexpr std::size_t kMaxDepth = 1000;

// Byte classes, looked up once per byte on the hot path.
enum : unsigned char { kSpace = 1, kNameStart = 2, kName = 4 };
// Bytes from 0x80 up keep class 0, so a non-ASCII letter ends a name instead of continuing it.
// Digits, "." and "-" carry kName without kNameStart: "a1" is a name, "1a" is not.
constexpr auto kClass = [] {
  std::array<unsigned char, 256> t{};
  for (unsigned char c : {' ', '\t', '\n', '\r'}) t[c] = kSpace;
  for (int c = 0; c < 256; ++c)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':') t[c] = kNameStart | kName;
    else if ((c >= '0' && c <= '9') || c == '.' || c == '-') t[c] = kName;
  return t;
}();

// The cast matters where char is signed: byte 0xC3 would otherwise index the table with a negative
// number.
bool is_space(char c) { return kClass[static_cast<unsigned char>(c)] & kSpace; }
bool name_start(char c) { return kClass[static_cast<unsigned char>(c)] & kNameStart; }
bool name_char(char c) { return kClass[static_cast<unsigned char>(c)] & kName; }

bool is_xml_char(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Length of the well-formed UTF-8 sequence of an XML character at `i`, or 0.
std::size_t utf8_char_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Lead bytes 0x80 to 0xBF are continuations, and 0xC0 and 0xC1 could only begin overlong forms,
  // so all of them get length 0.
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
  if (len == 0 || b0 > 0xF4 || i + len > s.size()) return 0;
  // The shift leaves just the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3
  // and 4. For C3 A9 that gives 3, and the loop makes it (3 << 6) | 0x29 = 0xE9.
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // A value below the minimum for its length is an overlong encoding, such as E0 80 80 for zero.
  const char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
  if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || !is_xml_char(cp)) return 0;
  return len;
}

// The character of a reference body ("#65", "#x41", "amp"), or 0.
char32_t reference_value(std::string_view ref) {
  if (ref == "lt") return '<';
  if (ref == "gt") return '>';
  if (ref == "amp") return '&';
  if (ref == "quot") return '"';
  if (ref == "apos") return '\'';
  if (ref.size() < 2 || ref[0] != '#') return 0;
  const bool hex = ref[1] == 'x';
  std::size_t i = hex ? 2 : 1;
  // "#x" has a prefix but no digits.
  if (i == ref.size()) return 0;
  char32_t v = 0;
  for (; i < ref.size(); ++i) {
    const char c = ref[i];
    int d = c >= '0' && c <= '9' ? c - '0' : -1;
    if (hex && d < 0) d = (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return 0;
    v = v * (hex ? 16 : 10) + static_cast<char32_t>(d);
    // Checked after each digit, so v stays small enough that the next multiplication by 16 cannot
    // overflow 32 bits, however many digits follow. For "#x41", v goes 4, then 4 * 16 + 1 = 65.
    if (v > 0x10FFFF) return 0;
  }
  // Zero can double as the failure value because U+0000 is not an XML character: "#0" is refused
  // here like any other bad reference.
  return is_xml_char(v) ? v : 0;
}

// Text that can go to the handler as it stands: printable ASCII, tabs and
// line feeds, without references, carriage returns or "]".
bool plain_text(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // "]" is excluded only because it might begin "]]>", which decode_into() has to look for.
    // Bytes from 0x7F up also take the slower path, where UTF-8 is validated.
    if (c >= 0x20 ? (c == '&' || c == ']' || c >= 0x7F) : (c != '\t' && c != '\n')) return false;
  }
  return true;
}

// An attribute value that needs neither decoding nor normalising.
bool plain_attribute(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F || c == '&' || c == '<') return false;
  }
  return true;
}

// The XML declaration's body after "<?xml": version 1.0, then optionally a
// UTF-8 encoding and a standalone flag, in that order.
bool declaration_ok(std::string_view s) {
  std::size_t i = 0;
  // Reads one blank-led name="value" pair at i. It works on the copy j and moves i only on
  // success, so a pair that is absent can be followed by a try for the next name at the same
  // place. The closing quote must be the same character as the opening one.
  auto pseudo = [&](std::string_view name, std::string_view& value) {
    std::size_t j = i;
    if (j >= s.size() || !is_space(s[j])) return false;
    while (j < s.size() && is_space(s[j])) ++j;
    if (s.substr(j, name.size()) != name) return false;
    j += name.size();
    while (j < s.size() && is_space(s[j])) ++j;
    if (j >= s.size() || s[j] != '=') return false;
    ++j;
    while (j < s.size() && is_space(s[j])) ++j;
    if (j >= s.size() || (s[j] != '"' && s[j] != '\'')) return false;
    const std::size_t close = s.find(s[j], j + 1);
    if (close == std::string_view::npos) return false;
    value = s.substr(j + 1, close - j - 1);
    i = close + 1;
    return true;
  };
  std::string_view v;
  if (!pseudo("version", v) || v != "1.0") return false;
  const std::size_t before_encoding = i;
  if (pseudo("encoding", v)) {
    if (util::ascii_lower(v) != "utf-8") return false;
  } else {
    i = before_encoding;
  }
  const std::size_t before_standalone = i;
  if (pseudo("standalone", v)) {
    if (v != "yes" && v != "no") return false;
  } else {
    i = before_standalone;
  }
  while (i < s.size() && is_space(s[i])) ++i;
  // Whatever was not consumed, such as an unknown name or pairs in the wrong order, leaves i short
  // of the end and fails the declaration.
  return i == s.size();
}

}  // namespace

// Expands references, normalises line ends and validates characters, replacing the contents of
// `out`. It needs the whole run or value at once: callers wait for the closing "<" or quote first,
// so a reference, "\r\n" pair or UTF-8 sequence is never cut by a piece boundary.
bool QuickXmlReader::decode_into(std::string_view raw, bool attribute, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < raw.size();) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c == '&') {
      const std::size_t semi = raw.find(';', i + 1);
      if (semi == std::string_view::npos) return false;
      const char32_t v = reference_value(raw.substr(i + 1, semi - i - 1));
      if (v == 0) return false;
      // A referenced character is appended directly and skips the blank handling below, so "&#10;"
      // in an attribute stays a line feed while a literal one becomes a blank.
      util::append_utf8(out, v);
      i = semi + 1;
    } else if (c == '\r' || c == '\n' || c == '\t') {
      // Line ends become "\n" ("\r\n" as one); in attributes every one of
      // these becomes a blank, as XML's attribute normalisation asks.
      if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      out += attribute ? ' ' : c == '\t' ? '\t' : '\n';
      ++i;
    } else if (c < 0x20 || c == '<') {
      return false;
    } else if (c >= 0x80) {
      const std::size_t len = utf8_char_at(raw, i);
      if (len == 0) return false;
      out.append(raw.substr(i, len));
      i += len;
    } else {
      // XML forbids a literal "]]>" in character data but allows it in attribute values.
      if (c == ']' && !attribute && raw.substr(i, 3) == "]]>") return false;
      out += static_cast<char>(c);
      ++i;
    }
  }
  return true;
}

// Returns `pos` itself when no name starts there, and buf_.size() when the name touches the end of
// the buffer. Callers test for the latter first, since the next piece might continue the name.
std::size_t QuickXmlReader::name_end(std::size_t pos) const {
  if (pos >= buf_.size() || !name_start(buf_[pos])) return pos;
  ++pos;
  while (pos < buf_.size() && name_char(buf_[pos])) ++pos;
  return pos;
}

QuickXmlReader::Step QuickXmlReader::prolog_declaration(std::size_t& pos) {
  if (std::string_view(buf_).starts_with("\xEF\xBB\xBF")) pos = 3;
  if (std::string_view(buf_).substr(pos, 5) != "<?xml") return Step::Done;
  const std::size_t close = buf_.find("?>", pos + 5);
  // pos may already be past the byte-order mark here; feed() sets it back to 0 so the mark is seen
  // again on the retry.
  if (close == std::string::npos) return Step::NeedMore;
  if (!declaration_ok(std::string_view(buf_).substr(pos + 5, close - pos - 5))) return Step::GiveUp;
  pos = close + 2;
  return Step::Done;
}

QuickXmlReader::Step QuickXmlReader::text_run(std::size_t& pos, bool last) {
  const std::size_t lt = buf_.find('<', pos);
  const std::size_t end = lt == std::string::npos ? buf_.size() : lt;
  const std::string_view raw = std::string_view(buf_).substr(pos, end - pos);
  if (stack_starts_.empty()) {
    // Before or after the root only blanks may stand.
    for (char c : raw)
      if (!is_space(c)) return Step::GiveUp;
    pos = end;
    return Step::Done;
  }
  // Inside the root, text is held until its "<" arrives. At the end of the document none can come,
  // so the root was never closed.
  if (lt == std::string::npos) return last ? Step::GiveUp : Step::NeedMore;
  if (plain_text(raw)) {
    handler_.text(raw);
  } else {
    if (!decode_into(raw, false, text_)) return Step::GiveUp;
    handler_.text(text_);
  }
  pos = end;
  return Step::Done;
}

QuickXmlReader::Step QuickXmlReader::start_tag(std::size_t& pos) {
  const std::size_t size = buf_.size();
  const std::size_t name_at = pos + 1, name_stop = name_end(name_at);
  if (name_stop == size) return Step::NeedMore;
  // A byte from 0x80 up right after the ASCII part means the real name goes on, and reporting the
  // part before it would be wrong.
  if (name_stop == name_at || static_cast<unsigned char>(buf_[name_stop]) >= 0x80) return Step::GiveUp;
  // An empty stack after the root has been seen means a second root element.
  if ((stack_starts_.empty() && had_root_) || stack_starts_.size() >= kMaxDepth) return Step::GiveUp;
  scratch_.clear();
  offsets_.clear();
  std::size_t q = name_stop;
  bool empty = false;
  for (;;) {
    std::size_t a = q;
    while (a < size && is_space(buf_[a])) ++a;
    if (a >= size) return Step::NeedMore;
    if (buf_[a] == '>' || buf_[a] == '/') {
      if (buf_[a] == '/') {
        if (a + 1 >= size) return Step::NeedMore;
        if (buf_[a + 1] != '>') return Step::GiveUp;
        empty = true;
        ++a;
      }
      q = a + 1;
      break;
    }
    // Nothing was skipped, so this attribute touches the previous value, as in a="1"b="2".
    if (a == q) return Step::GiveUp;  // attributes are separated by blanks
    const std::size_t an = name_end(a);
    if (an == size) return Step::NeedMore;
    if (an == a) return Step::GiveUp;
    std::size_t e = an;
    while (e < size && is_space(buf_[e])) ++e;
    if (e >= size) return Step::NeedMore;
    if (buf_[e] != '=') return Step::GiveUp;
    ++e;
    while (e < size && is_space(buf_[e])) ++e;
    if (e >= size) return Step::NeedMore;
    if (buf_[e] != '"' && buf_[e] != '\'') return Step::GiveUp;
    // The search runs to the matching quote, so ">" or the other kind of quote inside a value does
    // not end the tag.
    const std::size_t close = buf_.find(buf_[e], e + 1);
    if (close == std::string::npos) return Step::NeedMore;
    const std::string_view attr_name = std::string_view(buf_).substr(a, an - a);
    for (std::size_t k = 0; k < offsets_.size(); k += 2)  // a repeated name is a fault
      if (attr_name == std::string_view(scratch_).substr(offsets_[k], offsets_[k + 1] - offsets_[k] - 1))
        return Step::GiveUp;
    // Offsets are stored rather than pointers because scratch_ may reallocate as it grows. For
    // r="A1" s="2" they are 0, 2, 5 and 7, and the first name's length is 2 - 0 - 1 = 1, leaving
    // out its NUL.
    offsets_.push_back(scratch_.size());
    scratch_.append(attr_name);
    scratch_.push_back('\0');
    offsets_.push_back(scratch_.size());
    const std::string_view raw = std::string_view(buf_).substr(e + 1, close - e - 1);
    if (plain_attribute(raw)) {
      scratch_.append(raw);
    } else {
      if (!decode_into(raw, true, text_)) return Step::GiveUp;
      scratch_.append(text_);
    }
    scratch_.push_back('\0');
    q = close + 1;
  }
  attrs_.clear();
  // scratch_ is complete by now, so the pointers hold through the handler call. The next start tag
  // overwrites them.
  for (std::size_t off : offsets_) attrs_.push_back(scratch_.c_str() + off);
  attrs_.push_back(nullptr);
  const std::string_view name = std::string_view(buf_).substr(name_at, name_stop - name_at);
  had_root_ = true;
  handler_.start(local_name(name), XmlAttrs{attrs_.data()});
  if (empty) {
    // An element like <c/> gets both events here and never enters the stack, so no end tag is
    // expected for it.
    handler_.end(local_name(name));
  } else {
    stack_starts_.push_back(stack_.size());
    // The full name with its prefix is kept, because an end tag must repeat it exactly even though
    // the handler sees only the local part.
    stack_.append(name);
    stack_.push_back('\0');
  }
  pos = q;
  return Step::Done;
}

QuickXmlReader::Step QuickXmlReader::end_tag(std::size_t& pos) {
  const std::size_t size = buf_.size();
  const std::size_t name_at = pos + 2, name_stop = name_end(name_at);
  if (name_stop == size) return Step::NeedMore;
  if (name_stop == name_at) return Step::GiveUp;
  std::size_t e = name_stop;
  while (e < size && is_space(buf_[e])) ++e;
  if (e >= size) return Step::NeedMore;
  if (buf_[e] != '>' || stack_starts_.empty()) return Step::GiveUp;
  const std::string_view name = std::string_view(buf_).substr(name_at, name_stop - name_at);
  const std::size_t top = stack_starts_.back();
  // The open name runs from `top` up to, but not including, its trailing NUL.
  if (std::string_view(stack_).substr(top, stack_.size() - 1 - top) != name) return Step::GiveUp;
  handler_.end(local_name(name));
  stack_.resize(top);
  stack_starts_.pop_back();
  pos = e + 1;
  return Step::Done;
}

QuickXmlReader::Step QuickXmlReader::step(std::size_t& pos, bool last) {
  if (buf_[pos] != '<') return text_run(pos, last);
  // A lone "<" at the end of the buffer does not yet tell which kind of token it starts.
  if (pos + 1 >= buf_.size()) return Step::NeedMore;
  const char next = buf_[pos + 1];
  if (next == '/') return end_tag(pos);
  // Comments, CDATA, document types and processing instructions: left to expat.
  if (next == '!' || next == '?') return Step::GiveUp;
  return start_tag(pos);
}

bool QuickXmlReader::feed(std::string_view chunk, bool last) {
  if (gave_up_) return false;
  buf_.append(chunk);
  std::size_t pos = 0;
  Step s = Step::Done;
  if (!started_) {
    // Wait until a byte-order mark and "<?xml" could be told apart.
    if (!last && buf_.size() < 8) return true;
    s = prolog_declaration(pos);
    if (s == Step::Done) started_ = true;
    else pos = 0;
  }
  while (s == Step::Done && pos < buf_.size()) s = step(pos, last);
  // Drops only what was consumed, once per piece rather than once per token, which would shift the
  // remaining bytes each time.
  buf_.erase(0, pos);
  // On the last piece, leftover bytes, a missing root or an element still open all mean the
  // document is incomplete, even if the last step returned Done.
  if (s == Step::GiveUp || buf_.size() > kMaxToken ||
      (last && (!buf_.empty() || !had_root_ || !stack_starts_.empty()))) {
    gave_up_ = true;
    return false;
  }
  return true;
}

}  // namespace native_doc
