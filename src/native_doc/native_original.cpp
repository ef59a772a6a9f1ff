/*
 * Turns one stored document into a payload the reader can draw. The source file is resolved first,
 * its size, name and extension are recorded, and the extension then picks a reader that fills the
 * fields its kind uses. Failures travel as message strings, and a payload is returned only when
 * the chosen reader succeeded. Text is decoded, indented if it is JSON, and only then counted, so
 * the line count belongs to the text delivered.
 */
#include "native_doc/native_original.h"

#include <system_error>

#include "db/doc_source.h"
#include "native_doc/file_bytes.h"
#include "native_doc/spreadsheet.h"
#include "native_doc/text_decode.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/numbers.h"

namespace native_doc {

namespace fs = std::filesystem;

namespace {

// An indented JSON writer that gives up once its output passes the limit.
class BoundedPrettyWriter {
 public:
  explicit BoundedPrettyWriter(std::size_t limit) : limit_(limit) {}

  // Recurses once per nesting level, so stack use is bounded by the depth limit applied when the
  // value was parsed. A false from any inner call ends the whole walk; the output then is a
  // cut-off prefix and must not be taken.
  bool write(const util::Json& v, std::size_t level) {
    if (v.is_object() || v.is_array()) {
      const bool object = v.is_object();
      if (v.empty()) return put(object ? "{}" : "[]");
      if (!put(object ? "{" : "[")) return false;
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first && !put(",")) return false;
        first = false;
        if (!newline(level + 1)) return false;
        // The key is wrapped as a JSON value so that it gets the same quoting and escaping as a
        // string value.
        if (object && !(put(scalar(util::Json(it.key()))) && put(": "))) return false;
        if (!write(it.value(), level + 1)) return false;
      }
      return newline(level) && put(object ? "}" : "]");
    }
    return put(scalar(v));
  }

  std::string take() { return std::move(out_); }

 private:
  // The replace handler turns invalid UTF-8 into U+FFFD; the library's default would throw here.
  static std::string scalar(const util::Json& v) { return v.dump(-1, ' ', false, util::Json::error_handler_t::replace); }

  // Appends all of `s` or nothing; output of exactly the limit is still accepted.
  bool put(std::string_view s) {
    if (out_.size() + s.size() > limit_) return false;
    out_.append(s);
    return true;
  }

  bool newline(std::size_t level) {
    // Checked before anything is written: a break at level 3 needs 1 + 2 * 3 = 7 bytes.
    if (out_.size() + 1 + 2 * level > limit_) return false;
    out_.push_back('\n');
    out_.append(2 * level, ' ');
    return true;
  }

  std::size_t limit_;
  std::string out_;
};

enum class Kind { Markdown, Workbook, Delimited, Text, Word, Unsupported };

// Matches exact lower-case spellings without a dot, so "XLSX" or ".xlsx" would come out as
// Unsupported.
Kind kind_of(std::string_view ext) {
  if (ext == "md" || ext == "markdown") return Kind::Markdown;
  if (ext == "xlsx" || ext == "xlsm" || ext == "xlsb" || ext == "xls" || ext == "ods") return Kind::Workbook;
  if (ext == "csv" || ext == "tsv") return Kind::Delimited;
  if (ext == "txt" || ext == "log" || ext == "json") return Kind::Text;
  if (ext == "docx") return Kind::Word;
  return Kind::Unsupported;
}

// Markdown and text: the first 32 MiB decoded; JSON indented when it can be.
std::expected<void, std::string> read_text(const fs::path& path, bool markdown, NativeOriginalPayload& p) {
  auto bytes = read_file_head(path.string(), kMaxDecodedTextBytes);
  if (!bytes) return std::unexpected((markdown ? "读取 Markdown 原件失败: " : "读取文本原件失败: ") + bytes.error());
  DecodedText decoded = decode_text_bytes(*bytes);
  bytes->clear();
  if (p.ext == "json") {
    // A JSON file longer than the head limit arrives cut off, normally fails to parse and keeps
    // its decoded form, as does one whose indented form is too large.
    if (auto pretty = pretty_json_bounded(decoded.text)) decoded.text = std::move(*pretty);
  }
  p.kind = markdown ? "markdown" : "text";
  p.encoding_label = std::move(decoded.label);
  // Has to come before the next line, which moves the text away.
  p.line_count = count_lines(decoded.text);
  p.text_content = std::move(decoded.text);
  return {};
}

std::expected<void, std::string> read_word(const fs::path& path, NativeOriginalPayload& p) {
  // The size already recorded allows a refusal that names it without reading the file. The read
  // below carries the same limit again, since the file can grow in between.
  if (p.file_size > kMaxDocxBytes) return std::unexpected("Word 原件体积过大 (" + util::mebibytes_text(p.file_size) + " MB)");
  auto bytes = read_file_bytes(path.string(), kMaxDocxBytes);
  if (!bytes) return std::unexpected("读取 Word 原件失败: " + bytes.error());
  p.kind = "docx";
  p.encoding_label = "OOXML";
  p.docx_base64 = util::base64_encode(*bytes);
  return {};
}

// Both branches deliver a list of sheets, so a delimited file looks like a workbook with one
// sheet. The kind is set before parsing; on failure the caller drops the payload.
std::expected<void, std::string> read_sheets(const fs::path& path, bool workbook, NativeOriginalPayload& p) {
  p.kind = "spreadsheet";
  if (workbook) {
    auto sheets = parse_excel_file(path.string());
    if (!sheets) return std::unexpected(sheets.error());
    p.encoding_label = "Excel Workbook";
    p.sheets = std::move(*sheets);
    return {};
  }
  auto table = parse_delimited_file(path.string(), p.ext);
  if (!table) return std::unexpected(table.error());
  p.encoding_label = std::move(table->second);
  p.sheets = std::vector<SpreadsheetSheet>{std::move(table->first)};
  return {};
}

}  // namespace

nlohmann::ordered_json to_json(const NativeOriginalPayload& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["kind"] = p.kind;
  j["file_name"] = p.file_name;
  j["ext"] = p.ext;
  j["file_size"] = p.file_size;
  j["encoding_label"] = util::or_null(p.encoding_label);
  j["docx_base64"] = util::or_null(p.docx_base64);
  j["text_content"] = util::or_null(p.text_content);
  j["line_count"] = util::or_null(p.line_count);
  // Null says that this kind of document has no sheets, which differs from an empty array.
  j["sheets"] = p.sheets ? to_json(*p.sheets) : nlohmann::ordered_json(nullptr);
  return j;
}

std::uint64_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  std::uint64_t breaks = static_cast<std::uint64_t>(std::ranges::count(text, '\n'));
  // "a\nb" has one break and two lines; "a\nb\n" has two breaks and still two lines.
  return text.back() == '\n' ? breaks : breaks + 1;
}

std::optional<std::string> pretty_json_bounded(std::string_view text) {
  // Repeated keys are valid JSON: the last one wins, as in any reader.
  auto value = util::parse_json_checked(text, kMaxPrettyJsonDepth, /*unique_keys=*/false);
  if (!value) return std::nullopt;
  BoundedPrettyWriter writer(kMaxPrettyJsonBytes);
  // Text already written is dropped when the limit is hit, so a caller gets the whole indented
  // form or none.
  if (!writer.write(*value, 0)) return std::nullopt;
  return writer.take();
}

std::expected<NativeOriginalPayload, std::string> read_doc_native_original(const fs::path& db_path,
                                                                           const fs::path& data_root,
                                                                           std::string_view case_id,
                                                                           std::string_view doc_id) {
  auto source = db::resolve_doc_source_file(db_path, data_root, case_id, doc_id);
  if (!source) return std::unexpected(source.error());
  NativeOriginalPayload p;
  std::error_code ec;
  // The error_code overload reports a vanished or unreadable file as a value instead of throwing.
  p.file_size = fs::file_size(source->path, ec);
  if (ec) return std::unexpected("无法读取原件文件信息: " + ec.message());
  p.file_name = source->file_name;
  p.ext = source->ext;

  // A default-constructed result means success, so each case must either assign it or return.
  std::expected<void, std::string> done;
  switch (kind_of(p.ext)) {
    case Kind::Markdown: done = read_text(source->path, true, p); break;
    case Kind::Text: done = read_text(source->path, false, p); break;
    case Kind::Workbook: done = read_sheets(source->path, true, p); break;
    case Kind::Delimited: done = read_sheets(source->path, false, p); break;
    case Kind::Word: done = read_word(source->path, p); break;
    case Kind::Unsupported: return std::unexpected("该格式 (." + p.ext + ") 不属于原生直读电子文档");
  }
  if (!done) return std::unexpected(done.error());
  return p;
}

}  // namespace native_doc
