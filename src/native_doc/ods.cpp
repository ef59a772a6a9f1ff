// OpenDocument spreadsheets: content.xml of the ZIP container, streamed once
// into one SheetBuilder per table. Repeated rows and columns widen the range
// without being expanded past what a sheet can show, and each copy of a
// repeated cell counts against the workbook's budget. No merges (by design
// of the sheet format we deliver for ods).
#include <charconv>

#include "native_doc/workbook.h"
#include "native_doc/xml_stream.h"

namespace native_doc {

namespace {

// Bounds a single repeat count, whatever the file claims.
constexpr std::uint32_t kMaxRepeat = 1u << 24;
constexpr std::uint32_t kMaxSpaces = 10'000;

// A missing, unparsable, zero or overflowing count is taken as 1, so a cell or row never
// disappears. Counts above the cap are lowered to it: 20000000 becomes 16777216.
std::uint32_t repeat_count(const char* v) {
  if (!v) return 1;
  std::uint32_t n = 1;
  std::string_view s(v);
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  if (r.ec != std::errc() || n == 0) return 1;
  return std::min(n, kMaxRepeat);
}

// A state machine over the XML events: a table opens a builder, a row collects its valued cells in
// pending_, and the row's end hands them over with the repeat count. Only tables at depth 1 count;
// a table nested in a cell is skipped whole, though its tags still move the depth.
class ContentHandler : public XmlHandler {
 public:
  explicit ContentHandler(SheetSetBudget& budget) : budget_(budget) {}

  std::vector<std::string> names;
  std::vector<SheetBuilder> sheets;

  void start(std::string_view name, XmlAttrs a) override {
    if (name == "table") {
      if (++table_depth_ != 1) return;
      if (sheets.size() >= kMaxSheets) return stop("工作表过多");
      const char* n = a.get("name");
      names.emplace_back(n ? n : "");
      // Names and builders are added in pairs, so one index serves both lists.
      sheets.emplace_back(budget_);
      row_ = 0;
      return;
    }
    if (table_depth_ != 1) return;
    // While a cell is open its children go elsewhere, so they cannot begin a row or another cell.
    if (in_cell_) return cell_child(name, a);
    if (name == "table-row") {
      row_repeat_ = repeat_count(a.get("number-rows-repeated"));
      col_ = 0;
      pending_.clear();
    } else if (name == "table-cell" || name == "covered-table-cell") {
      // Covered cells still take up columns; skipping them would shift everything to their right.
      start_cell(a);
    }
  }

  void end(std::string_view name) override {
    // Comes before the depth test because the end of a nested table must also be counted.
    if (name == "table") { --table_depth_; return; }
    if (table_depth_ != 1) return;
    if (in_cell_) {
      // Paragraphs inside an annotation are left out of p_depth_ here just as cell_child leaves
      // them out at their start, which keeps the two counters balanced.
      if (name == "annotation") --annotation_depth_;
      else if (name == "p" && annotation_depth_ == 0) --p_depth_;
      else if (name == "table-cell" || name == "covered-table-cell") finish_cell();
      return;
    }
    if (name == "table-row") {
      sheets.back().put_rows(row_, row_repeat_, pending_);
      pending_.clear();
      // Added in 64 bits and capped at 2^31, so many large repeats cannot wrap the row number back
      // to the top.
      row_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{row_} + row_repeat_, 1u << 31));
    }
  }

  void text(std::string_view s) override {
    // Drops comment text and the white space between elements. Appending matters, as a paragraph's
    // text can come in several pieces.
    if (in_cell_ && p_depth_ > 0 && annotation_depth_ == 0) append_cell_text(text_, s);
  }

 private:
  void start_cell(XmlAttrs a) {
    in_cell_ = true;
    p_depth_ = annotation_depth_ = 0;
    paragraphs_ = 0;
    text_.clear();
    col_repeat_ = repeat_count(a.get("number-columns-repeated"));
    value_ = CellValue{};
    // Asked for by its full prefixed name because two attributes share the local name value-type.
    // An error here settles the cell before the office type is looked at.
    const char* calc = a.exact("calcext:value-type");
    if (calc && std::string_view(calc) == "error") { error_cell_ = true; return; }  // text is "#DIV/0!"
    const char* type = a.exact("office:value-type");
    if (!type) type = a.get("value-type");
    if (!type) return;
    std::string_view t(type);
    if (t == "float" || t == "percentage" || t == "currency") {
      const char* v = a.get("value");
      double d = 0;
      // A number that does not parse leaves the value empty, so finish_cell can fall back to the
      // displayed text.
      if (v && std::from_chars(v, v + std::char_traits<char>::length(v), d).ec == std::errc())
        value_ = CellValue::number(d);
    } else if (t == "date" || t == "time") {
      const char* v = a.get(t == "date" ? "date-value" : "time-value");
      if (v) value_ = CellValue::string(v, CellValue::Kind::IsoText);
    } else if (t == "boolean") {
      const char* v = a.get("boolean-value");
      value_ = CellValue::boolean(v && std::string_view(v) == "true");
    } else if (t == "string") {
      // The flag lets finish_cell accept empty text for a declared string. A string-value
      // attribute takes precedence over the paragraphs.
      string_cell_ = true;
      if (const char* v = a.get("string-value")) { value_ = CellValue::string(v); string_attr_ = true; }
    }
  }

  void cell_child(std::string_view name, XmlAttrs a) {
    if (name == "annotation") { ++annotation_depth_; return; }
    if (annotation_depth_ > 0) return;
    if (name == "p") {
      // The separator goes before every outer paragraph but the first: "a" and "b" become "a\nb",
      // with no break at the end.
      if (p_depth_ == 0 && paragraphs_++ > 0) append_cell_text(text_, "\n");
      ++p_depth_;
    } else if (p_depth_ > 0 && name == "s") {
      // Without a count this is one space. The cap applies before the string is built, since
      // append_cell_text can only cut one that already exists.
      append_cell_text(text_, std::string(std::min(repeat_count(a.get("c")), kMaxSpaces), ' '));
    } else if (p_depth_ > 0 && name == "tab") {
      append_cell_text(text_, "\t");
    } else if (p_depth_ > 0 && name == "line-break") {
      append_cell_text(text_, "\n");
    }
  }

  void finish_cell() {
    in_cell_ = false;
    // Displayed text is used only when no typed value and no string-value attribute was found.
    // Types other than string also need the text to be non-empty, so an empty paragraph does not
    // make a cell.
    bool from_text = value_.kind == CellValue::Kind::Empty && !string_attr_ && (string_cell_ || paragraphs_ > 0);
    if (error_cell_) value_ = CellValue::string(std::move(text_), CellValue::Kind::Error);
    else if (from_text && (string_cell_ || !text_.empty())) value_ = CellValue::string(std::move(text_));
    string_cell_ = string_attr_ = error_cell_ = false;
    // A cell a sheet's width right of the row's first is never shown and
    // widens nothing that one does not: it is not held.
    if (value_.kind != CellValue::Kind::Empty && (pending_.empty() || col_ - pending_.front().col < kMaxCols))
      pending_.push_back({col_, col_repeat_, std::move(value_)});
    // Advances for empty cells too, because later cells get their column from it. The cap keeps
    // repeated additions from wrapping.
    col_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{col_} + col_repeat_, 1u << 24));
    text_ = std::string();
  }

  SheetSetBudget& budget_;
  int table_depth_ = 0, p_depth_ = 0, annotation_depth_ = 0, paragraphs_ = 0;
  bool in_cell_ = false, string_cell_ = false, string_attr_ = false, error_cell_ = false;
  std::uint32_t row_ = 0, row_repeat_ = 1, col_ = 0, col_repeat_ = 1;
  CellValue value_;
  std::string text_;
  std::vector<SheetBuilder::RepeatedCell> pending_;  // the row's valued cells
};

// Whether the package's manifest lists encryption data for content.xml: a
// password-protected document, whose content is no XML to read.
class ManifestHandler : public XmlHandler {
 public:
  bool content_encrypted = false;
  void start(std::string_view name, XmlAttrs a) override {
    if (name == "file-entry") {
      const char* path = a.get("full-path");
      // Remembers which entry is open, as the encryption-data element inside it does not itself
      // name the file.
      in_content_ = path && std::string_view(path) == "content.xml";
    } else if (name == "encryption-data" && in_content_) {
      content_encrypted = true;
    }
  }
  void end(std::string_view name) override {
    if (name == "file-entry") in_content_ = false;
  }

 private:
  bool in_content_ = false;
};

// A manifest that is absent, unreadable or malformed counts as not encrypted; trouble with the
// content then shows up when content.xml is read.
bool content_encrypted(const ZipArchive& zip) {
  if (!zip.has("META-INF/manifest.xml")) return false;
  auto doc = zip.read("META-INF/manifest.xml", kMaxPartBytes);
  ManifestHandler h;
  return doc && parse_xml(*doc, h) && h.content_encrypted;
}

class OdsReader : public WorkbookReader {
 public:
  explicit OdsReader(ZipArchive zip) : zip_(std::move(zip)) {}

  // Parses all tables at once, since they share one part, and must succeed before names or sheets
  // are asked for. Encryption is checked first so that it is reported as such and not as broken
  // XML.
  std::expected<void, std::string> load(const WorkbookLimits& limits, SheetSetBudget& budget) {
    if (content_encrypted(zip_)) return std::unexpected("工作簿已加密");
    ContentHandler h(budget);
    XmlStream xs(h);
    auto r = zip_.stream("content.xml", limits.sheet_stream_bytes,
                         [&](std::string_view chunk) { return xs.feed(chunk, false) && !budget.spent(); });
    if (!r) return std::unexpected(r.error().message);
    if (budget.spent()) return std::unexpected(budget.reason());
    // The empty final chunk marks the end of the document, so XML that breaks off halfway fails
    // here.
    if (!xs.feed({}, true)) return std::unexpected("content.xml 无法读取: " + xs.error());
    names_ = std::move(h.names);
    sheets_ = std::move(h.sheets);
    return {};
  }

  const std::vector<std::string>& sheet_names() const override { return names_; }
  bool delivers_merges() const override { return false; }
  SheetResult read_sheet(std::size_t index, SheetBuilder& out) override {
    // The builder is moved out, so each index can be read once; it must be below the number of
    // sheet names.
    out = std::move(sheets_[index]);
    return {};
  }

 private:
  ZipArchive zip_;
  std::vector<std::string> names_;
  std::vector<SheetBuilder> sheets_;
};

}  // namespace

ReaderResult open_ods(ZipArchive zip, const WorkbookLimits& limits, SheetSetBudget& budget) {
  auto reader = std::make_unique<OdsReader>(std::move(zip));
  if (auto r = reader->load(limits, budget); !r) return std::unexpected(r.error());
  return reader;
}

}  // namespace native_doc
