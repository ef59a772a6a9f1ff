// xlsx and xlsm workbooks: SpreadsheetML parts in a ZIP container. The
// worksheet XML is streamed from the inflater into the quick reader (expat
// when that gives up), so a sheet of any size is read in bounded memory.
#include <charconv>
#include <cstdlib>
#include <map>

#include "native_doc/workbook.h"
#include "native_doc/xml_quick.h"
#include "native_doc/xml_stream.h"

namespace native_doc {

namespace {

bool attr_true(const char* v) { return v && (std::string_view(v) == "1" || std::string_view(v) == "true"); }

// Leading digits are enough, so "12x" gives 12. A missing, empty, negative or overflowing value
// gives the fallback.
std::uint32_t parse_u32(const char* v, std::uint32_t fallback = 0) {
  if (!v) return fallback;
  std::uint32_t out = fallback;
  std::string_view s(v);
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() ? out : fallback;
}

struct SheetEntry {
  std::string name, rel_id;
};

class WorkbookHandler : public XmlHandler {
 public:
  std::vector<SheetEntry> sheets;
  bool date1904 = false;
  void start(std::string_view name, XmlAttrs a) override {
    if (name == "sheet") {
      const char* n = a.get("name");
      const char* id = a.get("id");
      if (sheets.size() >= kMaxSheets) return stop("工作表过多");
      // Missing attributes become empty strings, so the sheet keeps its place in the list.
      sheets.push_back({n ? n : "", id ? id : ""});
    } else if (name == "workbookPr") {
      date1904 = attr_true(a.get("date1904"));
    }
  }
  void end(std::string_view) override {}
};

// Which cell formats show dates: numFmts and cellXfs of styles.xml.
class StylesHandler : public XmlHandler {
 public:
  // Indexed by position within cellXfs, which is the number a cell's s attribute holds.
  std::vector<bool> xf_is_date;
  void start(std::string_view name, XmlAttrs a) override {
    if (name == "numFmt") {
      if (formats_.size() >= kMaxStyles) return stop("样式过多");
      const char* code = a.get("formatCode");
      // A format without a readable id is filed under UINT32_MAX. Under 0 it would be picked up by
      // each xf that has no numFmtId, since those fall back to 0.
      formats_[parse_u32(a.get("numFmtId"), UINT32_MAX)] = code ? code : "";
    } else if (name == "cellXfs") {
      in_cell_xfs_ = true;
    } else if (name == "xf" && in_cell_xfs_) {
      if (xf_is_date.size() >= kMaxStyles) return stop("样式过多");
      std::uint32_t id = parse_u32(a.get("numFmtId"));
      // The code is looked up at once, which relies on numFmts standing before cellXfs, as the
      // schema orders them.
      auto f = formats_.find(id);
      xf_is_date.push_back(is_date_format(id, f == formats_.end() ? "" : f->second));
    }
  }
  void end(std::string_view name) override {
    if (name == "cellXfs") in_cell_xfs_ = false;
  }

 private:
  std::map<std::uint32_t, std::string> formats_;
  bool in_cell_xfs_ = false;
};

// The text of each <si>: its <t> runs, phonetic runs (<rPh>) left out.
class SharedStringsHandler : public XmlHandler {
 public:
  explicit SharedStringsHandler(SheetSetBudget& budget) : budget_(budget) {}
  std::vector<std::string> strings;
  void start(std::string_view name, XmlAttrs) override {
    if (name == "si") { in_si_ = true; cur_.clear(); }
    else if (name == "rPh") in_phonetic_ = true;
    else if (name == "t" && in_si_ && !in_phonetic_) in_t_ = true;
  }
  void end(std::string_view name) override {
    if (name == "t") in_t_ = false;
    else if (name == "rPh") in_phonetic_ = false;
    else if (name == "si" && in_si_) {
      in_si_ = false;
      if (strings.size() >= kMaxSharedStrings) return stop("共享字符串过多");
      // Unescaping waits for the end of the item, as the parser may deliver the text in pieces
      // that split an escape. It can change the length, so the cell limit is applied afterwards,
      // and the budget is charged for what is really kept.
      std::string text = unescape_ooxml(std::move(cur_));
      text.resize(cut_cell_text(text).size());
      if (!budget_.take_table_text(text.size())) return stop(budget_.reason());
      strings.push_back(std::move(text));
      // The string was moved from, so it is given a definite empty state again.
      cur_ = std::string();
    }
  }
  void text(std::string_view s) override {
    if (in_t_) append_cell_text(cur_, s, kMaxEscapedCellBytes);
  }

 private:
  SheetSetBudget& budget_;
  bool in_si_ = false, in_phonetic_ = false, in_t_ = false;
  std::string cur_;
};

// Turns parser events into cells. Opening a cell resets its state, text collects in value_ or
// inline_, and closing it decides what to write. The builder and both tables are held by reference
// and must outlive the handler.
class SheetHandler : public XmlHandler {
 public:
  SheetHandler(SheetBuilder& out, const std::vector<std::string>& sst,
               const std::vector<bool>& xf_is_date, bool date1904)
      : out_(out), sst_(sst), xf_is_date_(xf_is_date), date1904_(date1904) {}

  // Tells read_sheet() that all cells had arrived before the XML broke.
  bool after_sheet_data = false;

  void start(std::string_view name, XmlAttrs a) override {
    // Inside a cell only its own children count. The early return also keeps a nested element from
    // being taken for a new row or cell.
    if (in_cell_) {
      if (name == "v") { in_value_ = true; saw_value_ = true; }
      else if (name == "is") { in_inline_ = true; saw_inline_ = true; }
      else if (name == "rPh") { in_phonetic_ = true; }
      else if (name == "t" && in_inline_ && !in_phonetic_) { in_inline_text_ = true; }
      return;
    }
    if (name == "c") return start_cell(a);
    if (name == "row") {
      // A row without a number follows the one before; the first is row 0.
      const char* r = a.get("r");
      std::uint32_t n = parse_u32(r);
      // Row numbers in the file start at 1: "5" gives 4, and an unnumbered row after it gives 5. A
      // number of 0 or one that cannot be read counts as missing, which also keeps n - 1 from
      // wrapping.
      row_ = (r && n > 0) ? n - 1 : started_rows_ ? row_ + 1 : 0;
      next_col_ = 0;
      started_rows_ = true;
    } else if (name == "mergeCell") {
      const char* ref = a.get("ref");
      if (ref) add_merge(ref);
    }
  }

  void end(std::string_view name) override {
    if (name == "v") { in_value_ = false; return; }
    if (name == "t") { in_inline_text_ = false; return; }
    if (name == "is") { in_inline_ = false; return; }
    if (name == "rPh") { in_phonetic_ = false; return; }
    if (name == "c" && in_cell_) { finish_cell(); return; }
    if (name == "sheetData") after_sheet_data = true;
  }

  // The parser may hand over one value in several pieces, so text is appended, up to a limit that
  // allows for escapes.
  void text(std::string_view s) override {
    if (in_value_) append_cell_text(value_, s, kMaxEscapedCellBytes);
    else if (in_inline_text_) append_cell_text(inline_, s, kMaxEscapedCellBytes);
  }

 private:
  enum class Type { Number, Shared, Str, Inline, Bool, Error, Date };

  void start_cell(XmlAttrs a) {
    in_cell_ = true;
    saw_value_ = saw_inline_ = false;
    value_.clear();
    inline_.clear();
    type_ = Type::Number;
    style_ = 0;
    // A cell that comes before any row element is placed in row 0, and that row then counts as
    // started.
    if (!started_rows_) { row_ = 0; started_rows_ = true; }
    std::uint32_t r = row_, c = next_col_;
    // The list alternates names and values and ends with a null pointer.
    for (const char** p = a.list; *p; p += 2) {
      // Cell attributes are one letter and carry no prefix: no strlen needed.
      const char* k = p[0];
      // The empty name is tested first, so that k[1] is read only when it lies within the string.
      if (k[0] == '\0' || k[1] != '\0') continue;
      std::string_view v = p[1];
      if (k[0] == 'r') {
        // After a failed parse both values are set again, so that no half-read reference sticks
        // and the cell takes the next free place.
        if (!parse_cell_ref(v, r, c)) { r = row_; c = next_col_; }
      } else if (k[0] == 's') {
        style_ = parse_u32(p[1]);
      } else if (k[0] == 't') {
        type_ = v == "s" ? Type::Shared : v == "str" ? Type::Str : v == "inlineStr" ? Type::Inline
              : v == "b" ? Type::Bool : v == "e" ? Type::Error : v == "d" ? Type::Date : Type::Number;
      }
    }
    cell_row_ = r;
    cell_col_ = c;
    // The reference moves the running position as well: after a cell at C7, row 6 and column 2,
    // one without a reference goes to row 6, column 3.
    row_ = r;
    next_col_ = c + 1;
  }

  void finish_cell() {
    in_cell_ = in_value_ = in_inline_ = in_inline_text_ = in_phonetic_ = false;
    // An inline string is its <is> text alone, even beside a <v>; a cell
    // of another type that holds only an <is> reads as one too.
    if (type_ == Type::Inline || (saw_inline_ && !saw_value_)) {
      out_.put_text(cell_row_, cell_col_, unescape_ooxml(saw_inline_ ? inline_ : value_));
      return;
    }
    // Among cells without a value only a formula string is written, as empty text. An empty shared
    // index gets past this test but then fails to parse below.
    if (value_.empty() && type_ != Type::Str) {
      // No <v>: an empty cell that only carries a style.
      if (type_ != Type::Shared) return;
    }
    CellValue v;
    switch (type_) {
      case Type::Shared: {
        std::uint32_t idx = 0;
        auto r = std::from_chars(value_.data(), value_.data() + value_.size(), idx);
        // An index outside the table writes nothing. The strings in it were unescaped when they
        // were loaded, so unlike the direct text below they are used as they are.
        if (r.ec == std::errc() && idx < sst_.size()) out_.put_text(cell_row_, cell_col_, sst_[idx]);
        return;
      }
      case Type::Str:
      case Type::Inline: out_.put_text(cell_row_, cell_col_, unescape_ooxml(value_)); return;
      case Type::Bool: v = CellValue::boolean(value_ == "1" || value_ == "true"); break;
      case Type::Error: v = CellValue::string(value_, CellValue::Kind::Error); break;
      case Type::Date: v = CellValue::string(value_, CellValue::Kind::IsoText); break;
      case Type::Number: {
        const bool date = style_ < xf_is_date_.size() && xf_is_date_[style_];
        // Text that is_float_text() accepts is passed on as it is spelled, without going through a
        // double. Cells with a date style are excluded because the date needs the numeric value.
        if (!date && is_float_text(value_)) return out_.put_text(cell_row_, cell_col_, value_);
        double d = 0;
        auto r = std::from_chars(value_.data(), value_.data() + value_.size(), d);
        // The whole text has to be a number. Something like "12abc", or a value out of range, is
        // kept as a string instead of being cut to its leading digits.
        if (r.ec != std::errc() || r.ptr != value_.data() + value_.size()) {
          v = CellValue::string(value_);
        } else if (date) {
          v = CellValue::date(d, date1904_);
        } else {
          v = CellValue::number(d);
        }
        break;
      }
    }
    out_.put(cell_row_, cell_col_, v);
  }

  void add_merge(std::string_view ref) {
    auto colon = ref.find(':');
    std::uint32_t r1, c1, r2, c2;
    // A reference without a colon names a single cell and merges nothing. The corners are used
    // only after both have been parsed, as they have no value before that.
    if (colon == std::string_view::npos || !parse_cell_ref(ref.substr(0, colon), r1, c1) ||
        !parse_cell_ref(ref.substr(colon + 1), r2, c2))
      return;
    out_.add_merge({r1, c1, r2, c2});
  }

  SheetBuilder& out_;
  const std::vector<std::string>& sst_;
  const std::vector<bool>& xf_is_date_;
  bool date1904_;
  bool started_rows_ = false;
  std::uint32_t row_ = 0, next_col_ = 0, cell_row_ = 0, cell_col_ = 0, style_ = 0;
  bool in_cell_ = false, in_value_ = false, in_inline_ = false, in_inline_text_ = false, in_phonetic_ = false;
  bool saw_value_ = false, saw_inline_ = false;
  Type type_ = Type::Number;
  std::string value_, inline_;
};

class XlsxReader : public WorkbookReader {
 public:
  XlsxReader(ZipArchive zip, const WorkbookLimits& limits, SheetSetBudget& budget)
      : zip_(std::move(zip)), limits_(limits), budget_(budget) {}

  std::expected<void, std::string> load() {
    // This name applies when the package relationships do not say where the workbook is.
    std::string wb_part = "xl/workbook.xml";
    for (const auto& r : read_relationships(zip_, "_rels/.rels"))
      if (r.type.ends_with("/officeDocument")) wb_part = resolve_part("", r.target);
    auto wb = zip_.read(wb_part, kMaxPartBytes);
    if (!wb) return std::unexpected(wb.error().message);
    WorkbookHandler wh;
    if (auto r = parse_xml(*wb, wh); !r) return std::unexpected("工作簿目录无法读取: " + r.error());
    date1904_ = wh.date1904;
    // For "xl/workbook.xml" this gives "xl/" and then "xl/_rels/workbook.xml.rels". Without a
    // slash, rfind() returns npos, and adding 1 wraps to 0, which gives an empty directory.
    std::string dir = wb_part.substr(0, wb_part.rfind('/') + 1);
    std::string rels_part = dir + "_rels/" + wb_part.substr(dir.size()) + ".rels";
    std::map<std::string, std::string> targets;
    std::string styles_part, sst_part;
    for (const auto& r : read_relationships(zip_, rels_part)) {
      targets[r.id] = resolve_part(dir, r.target);
      if (r.type.ends_with("/styles")) styles_part = targets[r.id];
      if (r.type.ends_with("/sharedStrings")) sst_part = targets[r.id];
    }
    // Both lists grow together, with an empty part for an unknown relationship, so one index
    // serves for name and part.
    for (auto& s : wh.sheets) {
      names_.push_back(s.name);
      auto t = targets.find(s.rel_id);
      parts_.push_back(t == targets.end() ? "" : t->second);
    }
    load_styles(styles_part.empty() ? dir + "styles.xml" : styles_part);
    // Unreadable strings fail the whole load, whereas unreadable styles only cost the date
    // formats.
    return load_shared_strings(sst_part.empty() ? dir + "sharedStrings.xml" : sst_part);
  }

  const std::vector<std::string>& sheet_names() const override { return names_; }
  bool delivers_merges() const override { return true; }

  SheetResult read_sheet(std::size_t index, SheetBuilder& out) override {
    if (parts_[index].empty()) return skip_sheet("工作表缺少部件");
    const std::uint64_t limit = limits_.sheet_stream_bytes;
    auto failed = [&](const ZipError& e) {
      return e.too_large ? sheet_too_large(names_[index], limit) : skip_sheet(e.message);
    };
    // The quick reader takes the usual sheet; whatever it refuses is read
    // again from the start with expat, which has the last word. Reading
    // stops once the workbook's budget is spent.
    {
      SheetHandler h(out, sst_, xf_is_date_, date1904_);
      QuickXmlReader quick(h);
      bool going = true;
      auto r = zip_.stream(parts_[index], limit,
                           [&](std::string_view chunk) { return going = quick.feed(chunk, false) && !out.spent(); });
      // An error from the archive is final here, since the second pass would have to inflate the
      // same part.
      if (!r) return failed(r.error());
      // The budget is tested first: a reader stopped for that reason is in mid-document, and
      // asking it to finish would make the sheet look refused.
      if (out.spent() || (going && quick.feed({}, true))) return {};
      // Cells from the refused attempt are removed, or the second pass would deliver them twice.
      out.clear();
    }
    // A new handler is needed because the first may have stopped inside a cell, with flags and
    // position left over.
    SheetHandler h(out, sst_, xf_is_date_, date1904_);
    XmlStream xs(h);
    auto r = zip_.stream(parts_[index], limit,
                         [&](std::string_view chunk) { return xs.feed(chunk, false) && !out.spent(); });
    if (!r) return failed(r.error());
    if (out.spent()) return {};
    if (xs.feed({}, true) || xs.stopped_quietly()) return {};
    // Broken after the cells: keep them, without the merges that follow.
    if (h.after_sheet_data) {
      out.clear_merges();
      return {};
    }
    return skip_sheet(xs.error());
  }

 private:
  void load_styles(const std::string& part) {
    if (!zip_.has(part)) return;
    auto doc = zip_.read(part, kMaxPartBytes);
    StylesHandler h;
    // The date table is taken over only if the entire part parses; otherwise it stays empty and
    // numbers() of all styles are shown as plain numbers.
    if (doc && parse_xml(*doc, h)) xf_is_date_ = std::move(h.xf_is_date);
  }

  std::expected<void, std::string> load_shared_strings(const std::string& part) {
    // Workbooks may do without this part, for example when all their text is inline, so its
    // absence is no error.
    if (!zip_.has(part)) return {};
    SharedStringsHandler h(budget_);
    XmlStream xs(h);
    auto r = zip_.stream(part, kMaxPartBytes, [&](std::string_view chunk) { return xs.feed(chunk, false); });
    if (!r) return std::unexpected(r.error().message);
    if (!xs.feed({}, true)) return std::unexpected("共享字符串无法读取: " + xs.error());
    // The table is stored only after the parser has accepted the end of the document, so a partial
    // one is never used.
    sst_ = std::move(h.strings);
    return {};
  }

  ZipArchive zip_;
  WorkbookLimits limits_;
  SheetSetBudget& budget_;
  bool date1904_ = false;
  std::vector<std::string> names_, parts_, sst_;
  std::vector<bool> xf_is_date_;
};

}  // namespace

ReaderResult open_xlsx(ZipArchive zip, const WorkbookLimits& limits, SheetSetBudget& budget) {
  auto reader = std::make_unique<XlsxReader>(std::move(zip), limits, budget);
  if (auto r = reader->load(); !r) return std::unexpected(r.error());
  return reader;
}

}  // namespace native_doc
