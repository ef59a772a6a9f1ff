// Excel binary workbooks (xlsb): BIFF12 records in the parts of a ZIP
// container, cut out of each part as it inflates. Every record length and
// string length is checked against what is left before anything is read or
// allocated. Merged ranges are not delivered for this kind.
#include <cstring>
#include <functional>
#include <map>

#include "native_doc/workbook.h"
#include "util/text.h"

namespace native_doc {

namespace {

// Values are the decoded types, with the 7-bit groups joined: the bytes E9 04 give 0x69 + (4 << 7)
// = 0x269. The order matters too, as read_sheet() takes everything up to kFmlaError as a row or
// cell.
enum : std::uint32_t {
  kRowHdr = 0x00, kCellBlank = 0x01, kCellRk = 0x02, kCellError = 0x03, kCellBool = 0x04,
  kCellReal = 0x05, kCellSt = 0x06, kCellIsst = 0x07, kFmlaString = 0x08, kFmlaNum = 0x09,
  kFmlaBool = 0x0A, kFmlaError = 0x0B, kSstItem = 0x13, kFmt = 0x2C, kXf = 0x2F,
  kCellRString = 0x3E, kWbProp = 0x99, kBundleSh = 0x9C, kBeginCellXfs = 0x269, kEndCellXfs = 0x26A,
};
constexpr std::uint32_t kMaxRecordBytes = 64u << 20;

// A cursor over bytes that refuses every read past the end.
class Bytes {
 public:
  // A number that does not fit leaves both the output and the position untouched, so a caller's
  // default value survives a failed read.
  explicit Bytes(std::string_view b) : b_(b) {}
  bool u8(std::uint8_t& v) { if (left() < 1) return false; v = static_cast<std::uint8_t>(b_[p_++]); return true; }
  bool u16(std::uint16_t& v) {
    if (left() < 2) return false;
    v = static_cast<std::uint16_t>(at(0) | at(1) << 8);
    p_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (left() < 4) return false;
    v = static_cast<std::uint32_t>(at(0)) | static_cast<std::uint32_t>(at(1)) << 8 |
        static_cast<std::uint32_t>(at(2)) << 16 | static_cast<std::uint32_t>(at(3)) << 24;
    p_ += 4;
    return true;
  }
  bool f64(double& v) {
    if (left() < 8) return false;
    std::memcpy(&v, b_.data() + p_, 8);
    p_ += 8;
    return true;
  }
  // XLWideString: a count of UTF-16 units, then the units; characters past
  // a cell's limit are skipped.
  bool wide_string(std::string& out) {
    std::uint32_t n = 0;
    if (!u32(n)) return false;
    // The output is left as it was, and the read counts as a success.
    if (n == 0xFFFFFFFF) return true;  // a null string
    // The remaining bytes are halved instead of the count being doubled, since doubling 0x80000000
    // in 32 bits would wrap to 0 and pass.
    if (n > left() / 2) return false;
    out.clear();
    // The limit counts code points, so a surrogate pair uses two units but only one of the allowed
    // characters.
    for (std::size_t i = 0, chars = 0; i < n && chars < kMaxCellChars; ++i, ++chars) {
      char32_t u = static_cast<char32_t>(at(2 * i) | at(2 * i + 1) << 8);
      if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
        char32_t lo = static_cast<char32_t>(at(2 * i + 2) | at(2 * i + 3) << 8);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          util::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
          ++i;
          continue;
        }
      }
      util::append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
    }
    // The whole string is passed, even when the loop stopped at the limit, so that the next field
    // is read from the right place.
    p_ += 2 * std::size_t{n};
    return true;
  }
  bool skip(std::size_t n) { if (left() < n) return false; p_ += n; return true; }
  std::size_t left() const { return b_.size() - p_; }

 private:
  // There is no bounds check here; callers compare with left() first. The unsigned cast keeps
  // bytes from 0x80 up from turning negative.
  unsigned at(std::size_t k) const { return static_cast<unsigned char>(b_[p_ + k]); }
  std::string_view b_;
  std::size_t p_ = 0;
};

// Short can be cured by more bytes and is tried again with the next piece, while Bad cannot and
// ends the part.
enum class Cut { Whole, Short, Bad };

// Record header: a type of up to two 7-bit groups and a size of up to four.
// Short when the bytes end before the record does.
Cut next_record(std::string_view s, std::size_t& pos, std::uint32_t& type, std::string_view& data) {
  // The walk uses a copy, and pos moves only for a whole record. After Short the caller can
  // therefore start again at the same header.
  std::size_t p = pos;
  auto varint = [&](int max_bytes, std::uint32_t& v) {
    v = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (p >= s.size()) return Cut::Short;
      auto b = static_cast<unsigned char>(s[p++]);
      // Groups come lowest first: the bytes 80 01 give 0 + (1 << 7) = 128. If the last permitted
      // byte still has its high bit set, the header is Bad.
      v |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) return Cut::Whole;
    }
    return Cut::Bad;
  };
  std::uint32_t len = 0;
  if (Cut c = varint(2, type); c != Cut::Whole) return c;
  if (Cut c = varint(4, len); c != Cut::Whole) return c;
  // Four groups can claim almost 256 MiB. The cap is tested before Short is answered, otherwise a
  // false length would make each_record() hold ever more data while waiting for the record's end.
  if (len > kMaxRecordBytes) return Cut::Bad;
  if (len > s.size() - p) return Cut::Short;
  data = s.substr(p, len);
  pos = p + len;
  return Cut::Whole;
}

// Calls `fn(type, data)` for each record of a part as it inflates, holding
// at most one record and the piece it arrived in; `fn` returns false to
// stop. Answers whether the part ended on a record's end (a part stopped
// early counts as whole).
std::expected<bool, ZipError> each_record(const ZipArchive& zip, const std::string& part, std::uint64_t limit,
                                          const std::function<bool(std::uint32_t, std::string_view)>& fn) {
  std::string held;  // the start of a record that goes on in the next piece
  bool going = true, bad = false;
  auto r = zip.stream(part, limit, [&](std::string_view chunk) {
    // This is noted before the append, because the end of the callback needs to know whether chunk
    // is a view into held or into the incoming piece.
    const bool joined = !held.empty();
    if (joined) {
      held.append(chunk);
      chunk = held;
    }
    std::size_t pos = 0;
    std::uint32_t type;
    std::string_view data;
    Cut c;
    while ((c = next_record(chunk, pos, type, data)) == Cut::Whole)
      if (!(going = fn(type, data))) return false;
    if (c == Cut::Bad) {
      bad = true;
      return false;
    }
    // When the bytes already live in held, only the used front is removed. Otherwise the
    // unfinished tail is copied, since the piece itself is gone after this call. Views given to fn
    // do not outlive that call for the same reason.
    if (joined) held.erase(0, pos);
    else held.assign(chunk.substr(pos));
    return true;
  });
  if (!r) return std::unexpected(r.error());
  // Bytes still held at the end belong to a record that was never completed.
  return !going || (!bad && held.empty());
}

// load() has to succeed before sheets are read, because cells refer to its string and date tables
// by index. The budget is held by reference and must outlive the reader.
class XlsbReader : public WorkbookReader {
 public:
  XlsbReader(ZipArchive zip, const WorkbookLimits& limits, SheetSetBudget& budget)
      : zip_(std::move(zip)), limits_(limits), budget_(budget) {}

  std::expected<void, std::string> load() {
    std::map<std::string, std::string> targets;
    // The usual part names serve when no relationship names the styles or the strings.
    std::string styles = "xl/styles.bin", sst = "xl/sharedStrings.bin";
    for (const auto& r : read_relationships(zip_, "xl/_rels/workbook.bin.rels")) {
      targets[r.id] = resolve_part("xl/", r.target);
      // Only the end of the type is compared, so differing namespace prefixes are all accepted.
      if (r.type.ends_with("/styles")) styles = targets[r.id];
      if (r.type.ends_with("/sharedStrings")) sst = targets[r.id];
    }
    auto wb = each_record(zip_, "xl/workbook.bin", kMaxPartBytes, [&](std::uint32_t type, std::string_view data) {
      Bytes b(data);
      if (type == kWbProp) {
        std::uint32_t flags = 0;
        if (b.u32(flags)) date1904_ = flags & 1;
      } else if (type == kBundleSh && names_.size() < kMaxSheets) {
        std::uint32_t state, tab;
        std::string rel, name;
        // State and tab id are read only to get past them. An entry that cannot be read is left
        // out of both lists, which keeps names_ and parts_ in step.
        if (!b.u32(state) || !b.u32(tab) || !b.wide_string(rel) || !b.wide_string(name)) return true;
        auto t = targets.find(rel);
        names_.push_back(name);
        // A sheet with no known target still gets an entry with an empty part, and read_sheet()
        // reports it when it is asked for.
        parts_.push_back(t == targets.end() ? "" : t->second);
      }
      return true;
    });
    if (!wb) return std::unexpected(wb.error().message);
    load_styles(styles);
    load_strings(sst);
    return {};
  }

  const std::vector<std::string>& sheet_names() const override { return names_; }
  bool delivers_merges() const override { return false; }

  SheetResult read_sheet(std::size_t index, SheetBuilder& out) override {
    if (parts_[index].empty()) return skip_sheet("工作表缺少部件");
    // Cell records carry a column but no row, so the row of the last header applies to all cells
    // until the next one.
    std::uint32_t row = 0;
    auto whole = each_record(zip_, parts_[index], limits_.sheet_stream_bytes, [&](std::uint32_t type, std::string_view data) {
      Bytes b(data);
      if (type == kRowHdr) {
        b.u32(row);
        return true;
      }
      // The rich string type lies outside the range of the other cell types and needs its own
      // test.
      if (type > kFmlaError && type != kCellRString) return true;
      std::uint32_t col = 0, style = 0;
      if (type == kCellBlank || !b.u32(col) || !b.u32(style)) return true;
      // Only the low 24 bits are the style index; the top byte is a separate field and would push
      // the index out of range.
      cell(type, b, row, col, style & 0xFFFFFF, out);
      return !out.spent();
    });
    // The size limit is tested ahead of the general error, because its message names the sheet and
    // the limit.
    if (!whole && whole.error().too_large) return sheet_too_large(names_[index], limits_.sheet_stream_bytes);
    if (!whole) return skip_sheet(whole.error().message);
    if (!*whole) return skip_sheet("工作表记录损坏");
    return {};
  }

 private:
  CellValue number(std::uint32_t style, double v) const {
    if (style < xf_is_date_.size() && xf_is_date_[style]) return CellValue::date(v, date1904_);
    return CellValue::number(v);
  }

  // The cursor already stands behind column and style, at the value. A value that is cut short, or
  // a string index outside the table, writes no cell.
  void cell(std::uint32_t type, Bytes& b, std::uint32_t row, std::uint32_t col, std::uint32_t style,
            SheetBuilder& out) const {
    std::uint8_t u8 = 0;
    std::uint32_t u32 = 0;
    double d = 0;
    std::string s;
    switch (type) {
      case kCellRk: if (b.u32(u32)) out.put(row, col, number(style, rk_value(u32))); break;
      case kCellReal: case kFmlaNum: if (b.f64(d)) out.put(row, col, number(style, d)); break;
      case kCellBool: case kFmlaBool: if (b.u8(u8)) out.put(row, col, CellValue::boolean(u8 != 0)); break;
      case kCellError: case kFmlaError:
        if (b.u8(u8)) out.put(row, col, CellValue::string(error_code_text(u8), CellValue::Kind::Error));
        break;
      case kCellIsst: if (b.u32(u32) && u32 < sst_.size()) out.put_text(row, col, sst_[u32]); break;
      case kCellSt: case kFmlaString: if (b.wide_string(s)) out.put_text(row, col, s); break;
      // A rich string has one flag byte before its text; it is read only to reach the text.
      case kCellRString: if (b.u8(u8) && b.wide_string(s)) out.put_text(row, col, s); break;
      default: break;
    }
  }

  void load_styles(const std::string& part) {
    if (!zip_.has(part)) return;
    std::map<std::uint16_t, std::string> formats;
    std::vector<std::uint16_t> xf_formats;
    // XF records also occur in the list of named styles. Counting those as well would shift the
    // positions by which cells refer to their format.
    bool in_cell_xfs = false;
    auto read = each_record(zip_, part, kMaxPartBytes, [&](std::uint32_t type, std::string_view data) {
      Bytes b(data);
      std::uint16_t id = 0, parent = 0;
      std::string code;
      if (type == kFmt && b.u16(id) && b.wide_string(code)) formats[id] = code;
      else if (type == kBeginCellXfs) in_cell_xfs = true;
      else if (type == kEndCellXfs) in_cell_xfs = false;
      else if (type == kXf && in_cell_xfs && xf_formats.size() < kMaxStyles && b.u16(parent) && b.u16(id))
        xf_formats.push_back(id);
      return true;
    });
    if (!read) return;
    // Runs after the walk, so each cell format sees the complete list of format codes. The result
    // keeps file order, as number() looks styles up by position.
    for (std::uint16_t f : xf_formats) {
      auto it = formats.find(f);
      xf_is_date_.push_back(is_date_format(f, it == formats.end() ? "" : it->second));
    }
  }

  void load_strings(const std::string& part) {
    if (!zip_.has(part)) return;
    std::vector<std::string> sst;
    auto read = each_record(zip_, part, kMaxPartBytes, [&](std::uint32_t type, std::string_view data) {
      if (type != kSstItem) return true;
      Bytes b(data);
      std::uint8_t flags = 0;
      std::string s;
      if (b.u8(flags) && b.wide_string(s)) sst.push_back(std::move(s));
      else sst.emplace_back();
      // Once the budget or the cap is reached the table ends here, and cells that point past its
      // end are left out by the index test in cell().
      return budget_.take_table_text(sst.back().size()) && sst.size() < kMaxSharedStrings;
    });
    // This tests for a ZIP error only, not for the answer inside, so a table that was stopped
    // early is still used.
    if (read) sst_ = std::move(sst);
  }

  ZipArchive zip_;
  WorkbookLimits limits_;
  SheetSetBudget& budget_;
  bool date1904_ = false;
  std::vector<std::string> names_, parts_, sst_;
  std::vector<bool> xf_is_date_;
};

}  // namespace

ReaderResult open_xlsb(ZipArchive zip, const WorkbookLimits& limits, SheetSetBudget& budget) {
  auto reader = std::make_unique<XlsbReader>(std::move(zip), limits, budget);
  if (auto r = reader->load(); !r) return std::unexpected(r.error());
  return reader;
}

}  // namespace native_doc
