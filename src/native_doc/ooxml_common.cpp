// Pieces shared by the xlsx and xlsb readers: relationships, escapes and
// cell references.
#include <charconv>

#include "native_doc/workbook.h"
#include "native_doc/xml_stream.h"
#include "util/text.h"

namespace native_doc {

namespace {

class RelsHandler : public XmlHandler {
 public:
  std::vector<Relationship> rels;
  void start(std::string_view name, XmlAttrs a) override {
    if (name != "Relationship") return;
    // More relationships than a container can hold entries name nothing more.
    if (rels.size() >= kMaxZipEntries) return stop("关系过多");
    const char* id = a.get("Id");
    const char* target = a.get("Target");
    const char* type = a.get("Type");
    // An entry lacking an id or a target cannot be followed and is dropped; a missing type is kept
    // as an empty string.
    if (id && target) rels.push_back({id, type ? type : "", target});
  }
  void end(std::string_view) override {}
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The unit of an escape "_xHHHH_" at `i`, or -1.
int escape_at(const std::string& s, std::size_t i) {
  // The length test comes first and keeps the indexed reads in range: an escape such as "_x000D_"
  // is exactly 7 bytes.
  if (i + 7 > s.size() || s[i] != '_' || s[i + 1] != 'x' || s[i + 6] != '_') return -1;
  int v = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    int h = hex_value(s[i + k]);
    if (h < 0) return -1;
    // Four hex digits give at most 0xFFFF, so -1 stays free to mean no escape.
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

// A part that is missing, unreadable or malformed gives an empty list; relationships gathered
// before an XML error are discarded too.
std::vector<Relationship> read_relationships(const ZipArchive& zip, const std::string& rels_part) {
  auto doc = zip.read(rels_part, kMaxPartBytes);
  if (!doc) return {};
  RelsHandler h;
  if (!parse_xml(*doc, h)) return {};
  return std::move(h.rels);
}

// Scans once and never rescans its output, so an escaped underscore protects what follows:
// "_x005F_x000D_" becomes the literal text "_x000D_", not a carriage return.
std::string unescape_ooxml(std::string s) {
  if (s.find("_x") == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    int u = escape_at(s, i);
    if (u < 0) { out += s[i++]; continue; }
    i += 7;
    char32_t cp = static_cast<char32_t>(u);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // Two escapes can form one surrogate pair: "_xD83D__xDE00_" gives U+1F600. If the second is
      // no low surrogate it is not consumed, and the loop reads it again on its own.
      int lo = escape_at(s, i);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<char32_t>(lo - 0xDC00);
        i += 7;
      } else {
        cp = 0xFFFD;
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      cp = 0xFFFD;
    }
    util::append_utf8(out, cp);
  }
  return out;
}

// Gives zero-based positions: "$B$12" becomes row 11, column 1. The outputs are written only on
// success.
bool parse_cell_ref(std::string_view ref, std::uint32_t& row, std::uint32_t& col) {
  std::size_t i = 0;
  std::uint64_t c = 0;
  while (i < ref.size() && ref[i] == '$') ++i;
  std::size_t letters = i;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    // Letters count from 1 in base 26, so "AA" is 1 * 26 + 1 = 27, column index 26. The test below
    // runs per letter, before a long run could overflow.
    c = c * 26 + static_cast<std::uint64_t>((ref[i] | 0x20) - 'a' + 1);
    if (c > (1u << 20)) return false;
    ++i;
  }
  if (i == letters) return false;
  while (i < ref.size() && ref[i] == '$') ++i;
  std::uint64_t r = 0;
  auto res = std::from_chars(ref.data() + i, ref.data() + ref.size(), r);
  // Digits must reach the end of the reference, so "A1:B2" is refused, as is row 0.
  if (res.ec != std::errc() || res.ptr != ref.data() + ref.size() || r == 0 || r > (1u << 30))
    return false;
  row = static_cast<std::uint32_t>(r - 1);
  col = static_cast<std::uint32_t>(c - 1);
  return true;
}

}  // namespace native_doc
