// parse_delimited_file: csv and tsv tables of any text encoding.
#include <algorithm>
#include <filesystem>

#include "native_doc/file_bytes.h"
#include "native_doc/sheet_builder.h"
#include "native_doc/spreadsheet.h"
#include "util/text.h"

namespace native_doc {

namespace {

constexpr std::uint64_t kMaxDelimitedFileBytes = 512ull << 20;
constexpr std::size_t kDelimiterSampleLines = 5;

char choose_delimiter(std::string_view text, const std::string& ext) {
  if (util::ascii_lower(ext) == "tsv") return '\t';
  std::size_t end = 0;
  for (std::size_t n = 0; n < kDelimiterSampleLines; ++n) {
    std::size_t nl = text.find('\n', end);
    if (nl == std::string_view::npos) { end = text.size(); break; }
    end = nl + 1;
  }
  std::string_view sample = text.substr(0, end);
  auto t = std::count(sample.begin(), sample.end(), '\t');
  auto c = std::count(sample.begin(), sample.end(), ',');
  auto s = std::count(sample.begin(), sample.end(), ';');
  if (t >= 2 && t > c) return '\t';
  if (s >= 3 && s > 2 * c) return ';';
  return ',';
}

// Splits text into records: double quotes enclose delimiters and line breaks,
// "" inside quotes is one quote, a record ends at \n, \r\n or \r. `sink`
// receives each record's first kMaxCols fields (the others are not held) and
// whether any of its fields is filled, and answers false to stop the reading.
template <class Sink>
void read_records(std::string_view text, char delim, Sink sink) {
  std::vector<std::string> fields;
  bool filled = false;
  std::string field;
  enum class St { Start, Plain, Quoted, QuoteInQuoted } st = St::Start;
  bool in_record = false;
  auto end_field = [&] {
    filled = filled || !is_blank(field);
    if (fields.size() < kMaxCols) fields.push_back(std::move(field));
    field.clear();
    st = St::Start;
  };
  bool more = true;
  auto end_record = [&] {
    end_field();
    more = sink(fields, filled);
    fields.clear();
    filled = false;
    in_record = false;
  };
  for (std::size_t i = 0; i < text.size() && more; ++i) {
    char ch = text[i];
    if (st == St::Quoted) {
      if (ch == '"') st = St::QuoteInQuoted; else field += ch;
      continue;
    }
    if (st == St::QuoteInQuoted && ch == '"') { field += '"'; st = St::Quoted; continue; }
    if (ch == delim) { end_field(); in_record = true; continue; }
    if (ch == '\n' || ch == '\r') {
      if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (in_record || !field.empty() || st != St::Start) end_record();
      else { fields.clear(); st = St::Start; }  // an empty line
      continue;
    }
    in_record = true;
    if (st == St::Start && ch == '"') { st = St::Quoted; continue; }
    st = St::Plain;
    field += ch;
  }
  if (more && (in_record || !field.empty() || st != St::Start)) end_record();
}

std::string sheet_name(const std::string& path) {
  std::string stem = std::filesystem::path(path).stem().string();
  return util::is_valid_utf8(stem) ? stem : "CSV";
}

}  // namespace

std::expected<std::pair<SpreadsheetSheet, std::string>, std::string> parse_delimited_file(
    const std::string& path, const std::string& ext) {
  auto bytes = read_file_bytes(path, kMaxDelimitedFileBytes);
  if (!bytes) return std::unexpected("无法读取表格文件: " + bytes.error());
  // Decoding grows a file at most threefold, but a few long records make
  // every short one as wide as they are: the cells delivered count against
  // the file's size as a workbook's do.
  SheetSetBudget budget(bytes->size(), kMaxWorkbookTextBytes, kMaxWorkbookCells, kTextRatio, kCellRatio);
  DecodedText decoded = decode_text_bytes(*bytes);
  *bytes = std::string();
  const char delim = choose_delimiter(decoded.text, ext);

  SpreadsheetSheet sheet;
  std::uint64_t records = 0;
  std::size_t cols = 0;
  std::uint64_t counted = 0;
  read_records(decoded.text, delim, [&](std::vector<std::string>& fields, bool filled) {
    if (!filled) return true;
    ++records;
    if (sheet.rows.size() >= kMaxRows) return true;
    std::uint64_t text = 0;
    for (auto& f : fields) {
      while (!f.empty() && f.back() == '\r') f.pop_back();
      f.resize(cut_cell_text(f).size());
      text += f.size();
    }
    cols = std::max(cols, fields.size());
    // Every cell delivered so far, the blanks that fill the rows up to the
    // widest included.
    const std::uint64_t delivered = std::uint64_t{sheet.rows.size() + 1} * cols;
    if (!budget.take(text, delivered - counted)) return false;
    counted = delivered;
    sheet.rows.add_row(fields);
    return true;
  });
  if (budget.spent()) return std::unexpected("无法读取表格文件: " + budget.reason());
  sheet.rows.set_cols(cols);
  sheet.name = sheet_name(path);
  sheet.total_cols = cols;
  sheet.total_rows = records;
  sheet.truncated = records > kMaxRows;
  sheet.header_row_idx = detect_header_row(sheet.rows);
  sheet.col_widths_px = compute_col_widths_px(sheet.rows, sheet.header_row_idx, cols);
  return std::pair{std::move(sheet), std::move(decoded.label)};
}

}  // namespace native_doc
