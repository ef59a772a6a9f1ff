// A document's original file (workbook, delimited table, Markdown, text or
// Word file) read in the form the reader renders natively, and opened in
// the desktop's default application.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native_doc/sheet.h"

namespace native_doc {

struct NativeOriginalPayload {
  std::string kind;  // "markdown", "spreadsheet", "docx" or "text"
  std::string file_name;
  std::string ext;
  std::uint64_t file_size = 0;
  std::optional<std::string> encoding_label;
  std::optional<std::string> docx_base64;
  std::optional<std::string> text_content;
  std::optional<std::uint64_t> line_count;
  std::optional<std::vector<SpreadsheetSheet>> sheets;
};

// Every key in field order, absent values as null.
nlohmann::ordered_json to_json(const NativeOriginalPayload& p);

// The largest Word original sent to the reader.
inline constexpr std::uint64_t kMaxDocxBytes = 64ull << 20;
// How deep, and how large once indented, a JSON original may be to be shown
// indented; beyond either it is shown as decoded.
inline constexpr int kMaxPrettyJsonDepth = 256;
inline constexpr std::size_t kMaxPrettyJsonBytes = 64u << 20;

// Lines of a text: each ends at "\n", a final break starts no new line, an
// empty text has none.
std::uint64_t count_lines(std::string_view text);

// The text's one JSON value written with sorted keys, two blanks of indent
// per level and one member or element per line; nothing when the text is no
// JSON value, nests deeper than kMaxPrettyJsonDepth or the indented form
// would pass kMaxPrettyJsonBytes.
std::optional<std::string> pretty_json_bounded(std::string_view text);

// Reads the document's original (db::resolve_doc_source_file) by its
// extension: md/markdown, xlsx/xlsm/xlsb/xls/ods, csv/tsv, txt/log/json,
// docx. Text is decoded from its first 32 MiB. Failure: the resolver's
// messages, "无法读取原件文件信息: …", "该格式 (.{ext}) 不属于原生直读电子文档",
// "读取 Markdown 原件失败: …", "读取文本原件失败: …", the spreadsheet
// readers' messages, "Word 原件体积过大 ({:.1} MB)" (before reading) or
// "读取 Word 原件失败: …".
std::expected<NativeOriginalPayload, std::string> read_doc_native_original(const std::filesystem::path& db_path,
                                                                           const std::filesystem::path& data_root,
                                                                           std::string_view case_id,
                                                                           std::string_view doc_id);

// Hands the document's original to the desktop's default application and
// answers its path at once, without waiting. Failure: the resolver's
// messages or "无法调用系统应用打开文件: {error}".
std::expected<std::string, std::string> open_doc_in_system_app(const std::filesystem::path& db_path,
                                                               const std::filesystem::path& data_root,
                                                               std::string_view case_id, std::string_view doc_id);

}  // namespace native_doc
