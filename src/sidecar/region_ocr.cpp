/*
 * Reads the text in one rectangle of a stored page by running a local Python script on the page
 * image. The database gives the image path and reading direction, the small helpers turn settings
 * into script arguments, and the printed JSON becomes the result. Failures to find, start or parse
 * come back as messages, while a failed recognition that still prints JSON is a normal result
 * carrying ok and error.
 */
#include "sidecar/region_ocr.h"

#include "db/page_detail.h"
#include "media/page_image.h"
#include "proc_util/io.h"
#include "proc_util/python.h"
#include "util/numbers.h"
#include "util/text.h"

namespace sidecar {

namespace {

constexpr const char* kScript = "engines/vlm-scan-transcription/scripts/local_ocr.py";

}  // namespace

util::OrderedJson to_json(const RegionOcrResult& r) {
  util::OrderedJson j;
  j["ok"] = r.ok;
  j["engine"] = r.engine;
  j["text"] = r.text;
  j["mean_confidence"] = r.mean_confidence;
  j["char_count"] = r.char_count;
  // The key is always written, as null when there is no error.
  j["error"] = r.error ? util::OrderedJson(*r.error) : util::OrderedJson(nullptr);
  return j;
}

std::string region_crop_argument(const std::array<double, 4>& norm_rect) {
  std::string out;
  // Only the first number finds out empty and goes without a comma: {0.1, 0.2, 0.5, 0.25} gives
  // "0.10000,0.20000,0.50000,0.25000".
  for (double v : norm_rect) out.append(out.empty() ? "" : ",").append(util::fixed_decimal(v, 5));
  return out;
}

// "off" does not stop a region request: it runs with "auto", and other names pass unchanged.
std::string region_engine_name(const std::string& local_ocr) { return local_ocr == "off" ? "auto" : local_ocr; }

std::string region_direction(const std::string& stored_direction) {
  return stored_direction == "vertical_rl" ? "vertical_rl" : "ltr";
}

// Never fails: a member that is missing or of the wrong type keeps its default. A char_count of -1
// or 12.0 is ignored, while a mean_confidence of 1 is accepted.
RegionOcrResult region_result_from(const util::Json& value) {
  RegionOcrResult r;
  if (!value.is_object()) return r;
  auto member = [&value](const char* key) -> const util::Json* {
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  };
  if (auto v = member("ok"); v && v->is_boolean()) r.ok = v->get<bool>();
  if (auto v = member("engine"); v && v->is_string()) r.engine = v->get<std::string>();
  if (auto v = member("text"); v && v->is_string()) r.text = v->get<std::string>();
  if (auto v = member("mean_confidence"); v && v->is_number()) r.mean_confidence = v->get<double>();
  if (auto v = member("char_count"); v && v->is_number_unsigned()) r.char_count = v->get<std::uint64_t>();
  if (auto v = member("error"); v && v->is_string()) r.error = v->get<std::string>();
  return r;
}

std::expected<RegionOcrResult, std::string> ocr_cropped_page_region(const RegionOcrContext& context,
                                                                   const RegionOcrRequest& req) {
  auto page = db::get_page_image_and_dir(context.db_path, req.case_id, req.page_id);
  if (!page) return std::unexpected(page.error());
  const auto& [image_rel, stored_direction] = *page;
  auto image = media::resolve_vault_image_path(context.vault_root, image_rel);
  if (!image) return std::unexpected(image.error());
  const std::filesystem::path script = context.vault_root / kScript;
  std::error_code ec;
  // With ec given, a failed check does not throw and counts as a missing script.
  if (!std::filesystem::exists(script, ec)) return std::unexpected("未找到本机离线 OCR 脚本: " + script.string());

  auto cmd = proc_util::python_command(context.python);
  cmd.args = {script.string(), "--image", image->string(), "--crop", region_crop_argument(req.norm_rect),
              "--rotation", std::to_string(req.rotation_deg), "--direction", region_direction(stored_direction),
              "--engine", region_engine_name(context.local_ocr)};
  cmd.dir(context.vault_root);
  cmd.in = proc_util::Stdio::Null;
  cmd.out = cmd.err = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(cmd);
  if (!child) return std::unexpected("调用本机离线 OCR 失败: " + child.error());
  auto output = proc_util::collect(*child, "");
  if (!output) return std::unexpected("调用本机离线 OCR 失败: " + output.error());

  auto value = util::parse_json_strict(util::trim(util::from_utf8_lossy(output->out)));
  // Standard error is added because a Python traceback goes there, not into the output being
  // parsed.
  if (!value)
    return std::unexpected("解析本机 OCR 输出失败: " + value.error() + " (" + util::from_utf8_lossy(output->err) + ")");
  return region_result_from(*value);
}

}  // namespace sidecar
