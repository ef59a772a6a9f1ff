// Excel 97-2003 workbooks: the BIFF8 record stream "Workbook" inside a
// compound file. Reads cell values, the shared string table (with its
// CONTINUE records), number formats for dates, the 1904 date system and
// merged ranges.
#include <cstring>
#include <map>

#include "native_doc/compound_file.h"
#include "native_doc/workbook.h"
#include "util/text.h"

namespace native_doc {

namespace {

enum : std::uint16_t {
  kFormula = 0x0006, kEof = 0x000A, kDateMode = 0x0022, kFilePass = 0x002F, kContinue = 0x003C,
  kBoundSheet = 0x0085, kMulRk = 0x00BD, kRString = 0x00D6, kXf = 0x00E0, kMergedCells = 0x00E5,
  kSst = 0x00FC, kLabelSst = 0x00FD, kNumber = 0x0203, kLabel = 0x0204, kBoolErr = 0x0205,
  kString = 0x0207, kRk = 0x027E, kFormat = 0x041E, kBof = 0x0809,
};
// The sheet itself counts as depth 1, so seven nested substreams are accepted and the BOF that
// would make depth 9 skips the sheet.
constexpr int kMaxNesting = 8;

// Little-endian read that answers 0 when the two bytes do not fit. A caller cannot tell that 0
// from a stored one, so it checks the record's size first wherever the difference matters.
std::uint16_t u16(std::string_view b, std::size_t off) {
  if (off + 2 > b.size()) return 0;
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[off]) | static_cast<unsigned char>(b[off + 1]) << 8);
}
std::uint32_t u32(std::string_view b, std::size_t off) {
  return off + 4 > b.size() ? 0 : static_cast<std::uint32_t>(u16(b, off)) | static_cast<std::uint32_t>(u16(b, off + 2)) << 16;
}
// The bits are put together from little-endian halves and copied, which needs no alignment. A
// missing half reads as 0 and would give a wrong number, so callers first make sure that all eight
// bytes are there.
double f64(std::string_view b, std::size_t off) {
  std::uint64_t bits = std::uint64_t{u32(b, off)} | std::uint64_t{u32(b, off + 4)} << 32;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// The data is a view into the stream, not a copy, so the stream's string must stay alive and
// unchanged while a record or a list of its views is in use.
struct Record {
  std::uint16_t type;
  std::string_view data;
};

// Walks BIFF records; a record cut off by the end of the stream ends the walk.
class RecordCursor {
 public:
  RecordCursor(std::string_view stream, std::size_t pos) : s_(stream), pos_(pos) {}
  // A record is a 2-byte type, a 2-byte length and the body: with length 16 at position 0, the
  // next record starts at 20. On failure the position stays put, but the type may already be
  // overwritten, so the record must not be used.
  bool next(Record& r) {
    if (pos_ + 4 > s_.size()) return false;
    r.type = u16(s_, pos_);
    std::size_t len = u16(s_, pos_ + 2);
    if (pos_ + 4 + len > s_.size()) return false;
    r.data = s_.substr(pos_ + 4, len);
    pos_ += 4 + len;
    return true;
  }
  // Only the header is checked here, so next() can still fail on a body that is cut off. Callers
  // have to test both.
  bool peek(std::uint16_t& type) const {
    if (pos_ + 4 > s_.size()) return false;
    type = u16(s_, pos_);
    return true;
  }

 private:
  std::string_view s_;
  std::size_t pos_;
};

// Characters of a BIFF8 string: Latin-1 bytes or UTF-16LE units.
void append_chars(std::string& out, std::string_view bytes, bool wide) {
  if (!wide) {
    for (unsigned char c : bytes) util::append_utf8(out, c);
    return;
  }
  // The bound i + 1 leaves out an odd last byte instead of reading half a unit.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t u = u16(bytes, i);
    // A surrogate pair becomes one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600. The test on i + 3 makes sure the second unit is complete.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      char32_t lo = u16(bytes, i + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        util::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    // A surrogate without its partner becomes U+FFFD, since it has no valid UTF-8 form.
    util::append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
  }
}

// XLUnicodeString (16-bit count) or ShortXLUnicodeString (8-bit count).
std::string unicode_string(std::string_view b, std::size_t off, bool short_count) {
  std::size_t cch = short_count ? (off < b.size() ? static_cast<unsigned char>(b[off]) : 0) : u16(b, off);
  off += short_count ? 1 : 2;
  // This check also keeps the substr below in range, because off + 1 can then be at most the size.
  // A count larger than the remaining bytes is clamped by substr and yields the characters that
  // are there.
  if (off >= b.size()) return {};
  bool wide = b[off] & 1;
  std::string out;
  append_chars(out, b.substr(off + 1, cch * (wide ? 2 : 1)), wide);
  return out;
}

// Reads the shared string table across its CONTINUE records: a string whose
// characters run past a record resumes after a new option byte.
class SstReader {
 public:
  explicit SstReader(std::vector<std::string_view> segs) : segs_(std::move(segs)) {}

  std::vector<std::string> read() {
    std::vector<std::string> out;
    std::uint32_t unique = 0;
    // The table opens with two 32-bit counts, and the second one is the number of distinct strings
    // that follow.
    if (!bytes(8, [&](std::string_view b) { unique = u32(b, 4); })) return out;
    std::size_t total = 0;
    for (auto s : segs_) total += s.size();
    // The count comes from the file and is not to be believed for an allocation. A string takes at
    // least its 3-byte header, so a 3000-byte table reserves room for 1001 strings at most,
    // whatever it claims.
    out.reserve(std::min<std::size_t>(unique, total / 3 + 1));
    while (out.size() < unique && out.size() < kMaxSharedStrings) {
      std::string s;
      // A string that fails to read ends the table. The ones before it keep their indexes, and the
      // partly read one is dropped.
      if (!one(s)) break;
      s.resize(cut_cell_text(s).size());
      out.push_back(std::move(s));
    }
    return out;
  }

 private:
  // Steps over used-up and empty records. It must not be called in the middle of a string's
  // characters, because there a new record opens with an option byte that one() has to take
  // itself.
  bool at_end() {
    while (seg_ < segs_.size() && pos_ >= segs_[seg_].size()) { ++seg_; pos_ = 0; }
    return seg_ >= segs_.size();
  }
  // Reads n bytes that may straddle records.
  template <class F>
  bool bytes(std::size_t n, F use) {
    std::string buf;
    while (buf.size() < n) {
      if (at_end()) return false;
      std::size_t take = std::min(n - buf.size(), segs_[seg_].size() - pos_);
      buf.append(segs_[seg_].substr(pos_, take));
      pos_ += take;
    }
    use(std::string_view(buf));
    return true;
  }
  // The count is 64 bits wide because formatting runs and extension data together can exceed 32
  // bits.
  bool skip(std::uint64_t n) {
    while (n > 0) {
      if (at_end()) return false;
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, segs_[seg_].size() - pos_));
      pos_ += take;
      n -= take;
    }
    return true;
  }
  bool one(std::string& s) {
    std::uint16_t cch = 0;
    std::uint8_t flags = 0;
    if (!bytes(3, [&](std::string_view b) { cch = u16(b, 0); flags = static_cast<std::uint8_t>(b[2]); })) return false;
    // The two optional sizes stand before the characters, runs first, while the data they measure
    // comes after them. Both are therefore read here and skipped only at the end, which leaves the
    // position at the next string.
    std::uint16_t runs = 0;
    std::uint32_t ext = 0;
    if ((flags & 0x08) && !bytes(2, [&](std::string_view b) { runs = u16(b, 0); })) return false;
    if ((flags & 0x04) && !bytes(4, [&](std::string_view b) { ext = u32(b, 0); })) return false;
    bool wide = flags & 1;
    // The character width can change from one record to the next. With 10 wide characters and 8
    // bytes left, 4 are taken here; if the next option byte is 0, the other 6 are read as single
    // bytes.
    for (std::size_t left = cch; left > 0;) {
      if (seg_ >= segs_.size()) return false;
      const std::string_view seg = segs_[seg_];
      if (pos_ >= seg.size()) {
        // Characters go on in the next CONTINUE record, after an option byte.
        if (++seg_ >= segs_.size() || segs_[seg_].empty()) return false;
        wide = segs_[seg_][0] & 1;
        pos_ = 1;
        continue;
      }
      const std::size_t unit = wide ? 2 : 1;
      const std::size_t avail = (seg.size() - pos_) / unit;
      // One byte is left where a wide character needs two. Moving to the record's end makes the
      // next round change records; otherwise the loop would never advance.
      if (avail == 0) { pos_ = seg.size(); continue; }
      const std::size_t take = std::min(left, avail);
      append_chars(s, seg.substr(pos_, take * unit), wide);
      pos_ += take * unit;
      left -= take;
    }
    return skip(std::uint64_t{runs} * 4 + ext);
  }

  std::vector<std::string_view> segs_;
  std::size_t seg_ = 0, pos_ = 0;
};

// The offset is the position of the sheet's own BOF record, counted from the start of the workbook
// stream.
struct SheetInfo {
  std::string name;
  std::uint32_t offset;
  std::uint8_t kind;  // 0 worksheet, 1 macro sheet, 2 chart, 6 VB module
};

class XlsReader : public WorkbookReader {
 public:
  std::expected<void, std::string> load(std::shared_ptr<const std::string> bytes) {
    auto cf = CompoundFile::open(std::move(bytes));
    if (!cf) return std::unexpected(cf.error());
    if (cf->has_stream("EncryptedPackage")) return std::unexpected("工作簿已加密");
    if (!cf->has_stream("Workbook")) {
      if (cf->has_stream("Book")) return std::unexpected("不支持 Excel 95 及更早版本的工作簿");
      return std::unexpected("复合文档中没有工作簿数据流");
    }
    auto stream = cf->read_stream("Workbook");
    if (!stream) return std::unexpected(stream.error());
    // The stream is stored before it is parsed, because the globals take views into it and
    // read_sheet() later walks it again from each sheet's offset.
    stream_ = std::move(*stream);
    return read_globals();
  }

  const std::vector<std::string>& sheet_names() const override { return names_; }
  bool delivers_merges() const override { return true; }

  SheetResult read_sheet(std::size_t index, SheetBuilder& out) override {
    RecordCursor cur(stream_, sheets_[index].offset);
    Record r;
    // The offset comes from the file and may point anywhere. One past the end makes next() fail,
    // and one into other data fails the BOF test.
    if (!cur.next(r) || r.type != kBof) return skip_sheet("工作表起始记录缺失");
    int depth = 1;
    bool want_string = false;
    std::uint16_t str_row = 0, str_col = 0;
    // The walk ends at the sheet's own EOF, when the builder's budget is spent or when the stream
    // runs out. In all three cases the cells read so far are kept and the result is a success.
    while (depth > 0 && !out.spent() && cur.next(r)) {
      if (r.type == kBof) {
        if (++depth > kMaxNesting) return skip_sheet("工作表嵌套过深");
        continue;
      }
      if (r.type == kEof) { --depth; continue; }
      // Records of a nested substream, such as an embedded chart, are passed over, or their cells
      // would land in this sheet.
      if (depth != 1) continue;
      if (r.type == kString && want_string) {
        out.put_text(str_row, str_col, unicode_string(r.data, 0, false));
        want_string = false;
        continue;
      }
      want_string = false;
      cell(r, out, want_string, str_row, str_col);
    }
    return {};
  }

 private:
  std::expected<void, std::string> read_globals() {
    RecordCursor cur(stream_, 0);
    Record r;
    if (!cur.next(r) || r.type != kBof) return std::unexpected("工作簿数据流不以 BOF 记录开始");
    if (u16(r.data, 0) != 0x0600) return std::unexpected("不支持的 xls 版本（仅支持 BIFF8）");
    std::map<std::uint16_t, std::string> formats;
    std::vector<std::uint16_t> xf_formats;
    std::vector<std::string_view> sst;
    while (cur.next(r) && r.type != kEof) {
      switch (r.type) {
        case kFilePass: return std::unexpected("工作簿已加密");
        case kDateMode: date1904_ = u16(r.data, 0) == 1; break;
        case kFormat: formats[u16(r.data, 0)] = unicode_string(r.data, 2, false); break;
        // Cells refer to an XF by its position, so the records are kept in file order. Those past
        // the cap are dropped, and cells that use them show plain numbers.
        case kXf:
          if (xf_formats.size() < kMaxStyles) xf_formats.push_back(u16(r.data, 2));
          break;
        case kBoundSheet:
          // The body holds the offset at 0, the kind at 5 and the name with an 8-bit count at 6.
          if (sheets_.size() < kMaxSheets)
            sheets_.push_back({unicode_string(r.data, 6, true), u32(r.data, 0),
                               static_cast<std::uint8_t>(r.data.size() > 5 ? r.data[5] : 0)});
          break;
        case kSst: {
          sst.push_back(r.data);
          // Peeking first leaves a record that is not a CONTINUE for the outer loop, where it
          // would otherwise be lost.
          std::uint16_t next;
          while (cur.peek(next) && next == kContinue && cur.next(r)) sst.push_back(r.data);
          break;
        }
        default: break;
      }
    }
    // Formats are matched only after the walk, so it does not matter whether a FORMAT record
    // stands before or after the XF that uses it.
    for (std::uint16_t f : xf_formats) {
      auto it = formats.find(f);
      xf_is_date_.push_back(is_date_format(f, it == formats.end() ? "" : it->second));
    }
    sst_ = SstReader(std::move(sst)).read();
    // Visual Basic modules are no sheets; chart and macro sheets give empty ones.
    std::erase_if(sheets_, [](const SheetInfo& s) { return s.kind == 6; });
    // Names are copied after the erase, so that an index into names_ picks the same sheet in
    // sheets_.
    for (const auto& s : sheets_) names_.push_back(s.name);
    return {};
  }

  CellValue number(std::uint16_t xf, double v) const {
    if (xf < xf_is_date_.size() && xf_is_date_[xf]) return CellValue::date(v, date1904_);
    return CellValue::number(v);
  }

  void cell(const Record& r, SheetBuilder& out, bool& want_string, std::uint16_t& str_row,
            std::uint16_t& str_col) const {
    std::string_view d = r.data;
    // Cell records share a 6-byte head of row, column and XF. A merge record starts with a count
    // instead and may be as short as 2 bytes.
    if (d.size() < 6 && r.type != kMergedCells) return;
    const std::uint16_t row = u16(d, 0), col = u16(d, 2), xf = u16(d, 4);
    switch (r.type) {
      case kLabelSst: {
        std::uint32_t i = u32(d, 6);
        // The size test is needed beside the range test, because a missing index reads as 0 and
        // would show the first shared string.
        if (d.size() >= 10 && i < sst_.size()) out.put_text(row, col, sst_[i]);
        break;
      }
      case kLabel:
      case kRString: out.put_text(row, col, unicode_string(d, 6, false)); break;
      case kNumber:
        if (d.size() >= 14) out.put(row, col, number(xf, f64(d, 6)));
        break;
      case kRk:
        if (d.size() >= 10) out.put(row, col, number(xf, rk_value(u32(d, 6))));
        break;
      case kMulRk:
        // After row and first column come 6-byte pairs of XF and packed number, then a 2-byte last
        // column that the bound leaves out. Three cells make 24 bytes: offsets 4, 10 and 16 pass,
        // and 22 stops.
        for (std::size_t off = 4, c = col; off + 6 <= d.size() - 2 && d.size() >= 8; off += 6, ++c)
          out.put(row, static_cast<std::uint32_t>(c), number(u16(d, off), rk_value(u32(d, off + 2))));
        break;
      case kBoolErr:
        if (d.size() < 8) break;
        // Byte 7 tells whether byte 6 is an error code or a boolean.
        if (d[7]) out.put(row, col, CellValue::string(error_code_text(static_cast<std::uint8_t>(d[6])), CellValue::Kind::Error));
        else out.put(row, col, CellValue::boolean(d[6] != 0));
        break;
      case kFormula: formula(d, row, col, xf, out, want_string, str_row, str_col); break;
      case kMergedCells:
        // The stored count is held to the bytes present: a count of 100 in an 18-byte record
        // yields two ranges.
        for (std::size_t i = 0, n = u16(d, 0); i < n && 2 + 8 * i + 8 <= d.size(); ++i) {
          std::size_t o = 2 + 8 * i;
          // The record stores first row, last row, first column, last column, while the builder
          // takes one corner after the other, hence the crossed offsets.
          out.add_merge({u16(d, o), u16(d, o + 4), u16(d, o + 2), u16(d, o + 6)});
        }
        break;
      default: break;
    }
  }

  void formula(std::string_view d, std::uint16_t row, std::uint16_t col, std::uint16_t xf, SheetBuilder& out,
               bool& want_string, std::uint16_t& str_row, std::uint16_t& str_col) const {
    if (d.size() < 14) return;
    // A result whose top two bytes are FFFF would be a NaN as a double, so the pattern is free to
    // mark text, booleans, errors and empty strings. Anything else is an ordinary number.
    if (u16(d, 12) != 0xFFFF) return out.put(row, col, number(xf, f64(d, 6)));
    switch (static_cast<unsigned char>(d[6])) {
      // The STRING record carries no position, so the cell's row and column are kept for
      // read_sheet() to use.
      case 0: want_string = true; str_row = row; str_col = col; break;  // text in the next STRING
      case 1: out.put(row, col, CellValue::boolean(d[8] != 0)); break;
      case 2: out.put(row, col, CellValue::string(error_code_text(static_cast<std::uint8_t>(d[8])), CellValue::Kind::Error)); break;
      case 3: out.put_text(row, col, ""); break;
      default: break;
    }
  }

  std::string stream_;
  bool date1904_ = false;
  std::vector<SheetInfo> sheets_;
  std::vector<std::string> names_, sst_;
  std::vector<bool> xf_is_date_;
};

}  // namespace

ReaderResult open_xls(std::shared_ptr<const std::string> bytes) {
  auto reader = std::make_unique<XlsReader>();
  if (auto r = reader->load(std::move(bytes)); !r) return std::unexpected(r.error());
  return reader;
}

}  // namespace native_doc
