// The workbook readers behind parse_excel_file: one per container kind, each
// listing its sheets and feeding one sheet's cells into a SheetBuilder.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "native_doc/sheet_builder.h"
#include "native_doc/zip_archive.h"

namespace native_doc {

// Bounds on what a hostile workbook can make the readers inflate or hold.
inline constexpr std::uint64_t kMaxWorkbookFileBytes = 512ull << 20;
inline constexpr std::uint64_t kMaxPartBytes = 256ull << 20;        // parts read whole
inline constexpr std::uint64_t kMaxSheetStreamBytes = 4ull << 30;   // sheet XML, streamed
inline constexpr std::size_t kMaxSharedStrings = 4'000'000;
inline constexpr std::size_t kMaxStyles = 1'000'000;
inline constexpr std::size_t kMaxSheets = 10'000;

// What may be changed of the bounds above and of the sheet set's budget
// (tests use small ones).
struct WorkbookLimits {
  std::uint64_t sheet_stream_bytes = kMaxSheetStreamBytes;
  std::uint64_t text_bytes = kMaxWorkbookTextBytes;
  std::uint64_t cells = kMaxWorkbookCells;
  std::size_t sheet_merges = kMaxSheetMerges;
  // The text and cell bounds relative to the file's size.
  RatioBound text_ratio = kTextRatio;
  RatioBound cell_ratio = kCellRatio;
};

// A sheet that could not be read: it is skipped, unless `fatal` (a sheet
// past the size bound), which fails the whole workbook with `message`.
struct SheetError {
  std::string message;
  bool fatal = false;
};
using SheetResult = std::expected<void, SheetError>;
inline std::unexpected<SheetError> skip_sheet(std::string message) {
  return std::unexpected(SheetError{std::move(message), false});
}
// The failure for a sheet whose part inflates past the bound.
std::unexpected<SheetError> sheet_too_large(const std::string& sheet_name, std::uint64_t limit);

class WorkbookReader {
 public:
  virtual ~WorkbookReader() = default;
  // Sheet names in workbook order, hidden sheets included.
  virtual const std::vector<std::string>& sheet_names() const = 0;
  // Feeds the cells (and merges, where the kind has them) of sheet `index`.
  virtual SheetResult read_sheet(std::size_t index, SheetBuilder& out) = 0;
  // Whether merged regions of this kind are delivered (xls and xlsx only).
  virtual bool delivers_merges() const = 0;
};

// An RK number of the binary formats: a 30-bit integer or the top 30 bits
// of a double, divided by 100 when the lowest bit is set.
double rk_value(std::uint32_t rk);

using ReaderResult = std::expected<std::unique_ptr<WorkbookReader>, std::string>;

// parse_excel_file on bytes already read (without the message prefix on
// failure); used by parse_excel_file and by the fuzz targets.
std::expected<std::vector<SpreadsheetSheet>, std::string> parse_workbook_bytes(
    std::shared_ptr<const std::string> bytes, const WorkbookLimits& limits = {});

// The shared strings are counted against `budget` while they are read.
ReaderResult open_xlsx(ZipArchive zip, const WorkbookLimits& limits, SheetSetBudget& budget);
ReaderResult open_xlsb(ZipArchive zip, const WorkbookLimits& limits, SheetSetBudget& budget);
// Builds every sheet while opening, against `budget`.
ReaderResult open_ods(ZipArchive zip, const WorkbookLimits& limits, SheetSetBudget& budget);
ReaderResult open_xls(std::shared_ptr<const std::string> bytes);

// Helpers shared by the OOXML readers.
struct Relationship {
  std::string id, type, target;
};
// The relationships of a .rels part (empty when it is missing or broken).
std::vector<Relationship> read_relationships(const ZipArchive& zip, const std::string& rels_part);
// Undoes OOXML's _xHHHH_ escapes (Excel writes a carriage return as _x000D_).
std::string unescape_ooxml(std::string s);
// Bytes of a cell's escaped text kept while reading it: enough for the
// cell limit's characters, each written as a pair of escapes.
inline constexpr std::size_t kMaxEscapedCellBytes = 14 * kMaxCellChars;
// Parses a cell reference such as "AB12" into 0-based row and column.
bool parse_cell_ref(std::string_view ref, std::uint32_t& row, std::uint32_t& col);

}  // namespace native_doc
