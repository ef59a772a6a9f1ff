// parse_excel_file: recognises the workbook kind from its bytes, then builds
// each sheet through that kind's reader.
#include <cstring>
#include <memory>

#include "native_doc/file_bytes.h"
#include "native_doc/spreadsheet.h"
#include "native_doc/workbook.h"

namespace native_doc {

namespace {

constexpr std::string_view kZipMagic = "PK\x03\x04";
constexpr std::string_view kCfbMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

ReaderResult open_zip_workbook(std::shared_ptr<const std::string> bytes, const WorkbookLimits& limits,
                               SheetSetBudget& budget) {
  auto zip = ZipArchive::open(std::move(bytes));
  if (!zip) return std::unexpected(zip.error());
  // The order of these tests decides the kind when an archive holds several of the marker files:
  // the binary workbook comes first.
  if (zip->has("xl/workbook.bin")) return open_xlsb(std::move(*zip), limits, budget);
  if (zip->has("xl/workbook.xml") || zip->has("_rels/.rels")) {
    // With only `_rels/.rels` present, the archive still goes to the xlsx reader, unless it also
    // has `content.xml`; then it falls through to the ods test.
    if (zip->has("xl/workbook.xml") || !zip->has("content.xml")) return open_xlsx(std::move(*zip), limits, budget);
  }
  if (zip->has("content.xml")) return open_ods(std::move(*zip), limits, budget);
  return std::unexpected("ZIP 文件不是工作簿");
}

ReaderResult open_workbook(std::shared_ptr<const std::string> shared, const WorkbookLimits& limits,
                           SheetSetBudget& budget) {
  std::string_view head(*shared);
  if (head.starts_with(kZipMagic)) return open_zip_workbook(shared, limits, budget);
  if (head.starts_with(kCfbMagic)) return open_xls(shared);
  if (head.empty()) return std::unexpected("文件为空");
  return std::unexpected("不是可识别的工作簿格式（xlsx、xlsm、xls、xlsb、ods）");
}

}  // namespace

std::expected<std::vector<SpreadsheetSheet>, std::string> parse_excel_file(const std::string& path) {
  auto bytes = read_file_bytes(path, kMaxWorkbookFileBytes);
  if (!bytes) return std::unexpected("无法打开电子表格: " + bytes.error());
  auto sheets = parse_workbook_bytes(std::make_shared<const std::string>(std::move(*bytes)));
  if (!sheets) return std::unexpected("无法打开电子表格: " + sheets.error());
  return sheets;
}

std::expected<std::vector<SpreadsheetSheet>, std::string> parse_workbook_bytes(
    std::shared_ptr<const std::string> bytes, const WorkbookLimits& limits) {
  // One budget serves all sheets, so the limits hold for the workbook as a whole. It reads the
  // size before `bytes` is moved away below.
  SheetSetBudget budget(bytes->size(), limits.text_bytes, limits.cells, limits.text_ratio, limits.cell_ratio,
                        limits.sheet_merges);
  auto reader = open_workbook(std::move(bytes), limits, budget);
  // Asked before the reader's own error, so that an exhausted budget is reported by its reason and
  // not as whatever failure it led to.
  if (budget.spent()) return std::unexpected(budget.reason());
  if (!reader) return std::unexpected(reader.error());
  WorkbookReader& wb = **reader;
  std::vector<SpreadsheetSheet> sheets;
  const auto& names = wb.sheet_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    SheetBuilder builder(budget);
    auto read = wb.read_sheet(i, builder);
    if (budget.spent()) return std::unexpected(budget.reason());
    // A fatal error ends the whole workbook. Any other drops just this sheet, and the ones after
    // it are still read.
    if (!read) {
      if (read.error().fatal) return std::unexpected(read.error().message);
      builder.clear();
      continue;
    }
    sheets.push_back(std::move(builder).finish(names[i], wb.delivers_merges()));
    // Checked again after finish, so a sheet that overruns the budget there is not returned as a
    // success.
    if (budget.spent()) return std::unexpected(budget.reason());
  }
  // A successful result holds at least one sheet, even when every sheet was dropped.
  if (sheets.empty()) sheets.push_back(empty_sheet("Sheet1"));
  return sheets;
}

// Marked fatal, so parse_workbook_bytes gives up instead of skipping the sheet. The limit is in
// bytes and shown in whole MiB, rounded down.
std::unexpected<SheetError> sheet_too_large(const std::string& sheet_name, std::uint64_t limit) {
  return std::unexpected(SheetError{
      "工作表「" + sheet_name + "」过大（解压后超过 " + std::to_string(limit >> 20) + " MiB），已停止读取", true});
}

// Bit 0 asks for a division by 100, bit 1 marks a signed 30-bit integer in the upper bits. 0x1EF
// has both set: 0x1EF >> 2 is 123, so the value is 1.23.
double rk_value(std::uint32_t rk) {
  double v;
  if (rk & 2) {
    v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    // Otherwise the upper 30 bits are the top of a double whose other 34 bits are zero: 0x3FF00000
    // gives 1.0.
    std::uint64_t bits = std::uint64_t{rk & 0xFFFFFFFCu} << 32;
    std::memcpy(&v, &bits, sizeof v);
  }
  return (rk & 1) ? v / 100.0 : v;
}

}  // namespace native_doc
