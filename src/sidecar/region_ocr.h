// Region OCR: a rectangle of a page image read again by the engine's local
// OCR script (engines/vlm-scan-transcription/scripts/local_ocr.py). Nothing
// is stored; the result goes back to the reader.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "sidecar/region_ocr_request.h"
#include "util/json.h"

namespace sidecar {

struct RegionOcrResult {
  bool ok = false;
  std::string engine = "none";
  std::string text;
  double mean_confidence = 0;
  std::uint64_t char_count = 0;
  std::optional<std::string> error;
};

// {"ok", "engine", "text", "mean_confidence", "char_count", "error"} in that order.
util::OrderedJson to_json(const RegionOcrResult& r);

// What region OCR takes from the application state when the command starts.
struct RegionOcrContext {
  std::filesystem::path vault_root;
  std::filesystem::path db_path;
  std::filesystem::path python;
  std::string local_ocr;  // the settings option
};

// Looks the page up in the case, resolves its image inside the data root,
// runs the script and reads the one JSON object it prints; a failure the
// script reports in its JSON is a result. Failure: the page lookup's or the
// image path's message, "未找到本机离线 OCR 脚本: {path}", "调用本机离线 OCR
// 失败: {error}" when the interpreter cannot be started or waited for, or
// "解析本机 OCR 输出失败: {parser error} ({standard error})" when the output
// is not one JSON value.
std::expected<RegionOcrResult, std::string> ocr_cropped_page_region(const RegionOcrContext& context,
                                                                   const RegionOcrRequest& req);

// The script's arguments after its path, as sent.
std::string region_crop_argument(const std::array<double, 4>& norm_rect);  // "0.10000,0.25000,…"
std::string region_engine_name(const std::string& local_ocr);              // "off" goes as "auto"
std::string region_direction(const std::string& stored_direction);         // exactly "vertical_rl", else "ltr"

// The result read from the script's parsed output; defaults for members of
// another type, all defaults for a value that is not an object.
RegionOcrResult region_result_from(const util::Json& value);

}  // namespace sidecar
