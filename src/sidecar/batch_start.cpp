/*
 * Turns an import request into a running background job and a reply that lists its items. The
 * readers fill the request structs from a record, and spawn_batch_import then builds one
 * BatchJobContext step by step: the case gives the security level, the level picks the endpoint,
 * and the endpoint gives the runner configuration and the compute mode. Each check returns its
 * message before the job is registered, so a refused request leaves nothing to undo. The finished
 * context moves into a detached thread, while the reply keeps its own copies of the identifiers
 * and names. The single-file start goes the same way with a batch of one.
 */
#include "sidecar/batch_start.h"

#include <algorithm>
#include <array>
#include "util/fill.h"
#include <system_error>
#include <thread>

#include "db/case_summary.h"
#include "db/files.h"
#include "sidecar/batch_import.h"
#include "sidecar/evidence_kinds.h"
#include "util/ids.h"
#include "util/text.h"

namespace sidecar {

namespace fs = std::filesystem;

// Only the path must be present. An absent replace stays unset here and becomes true when the work
// item is built.
void read_record(util::RecordReader& r, BatchImportItemInput& in) {
  r.optional("item_id", in.item_id);
  r.required("pdf_path", in.pdf_path);
  r.optional("pages", in.pages);
  r.optional("replace", in.replace);
  r.optional("submitting_party", in.submitting_party);
  r.optional("party_reason", in.party_reason);
  r.optional("material_role", in.material_role);
  r.optional("pinned_folder_key", in.pinned_folder_key);
}

void read_record(util::RecordReader& r, BatchImportRequest& in) {
  r.required("case_id", in.case_id);
  r.required("items", in.items);
  r.optional("resume", in.resume);
}

void read_record(util::RecordReader& r, ImportPdfRequest& in) {
  r.required("case_id", in.case_id);
  r.required("pdf_path", in.pdf_path);
  r.optional("pages", in.pages);
  r.optional("replace", in.replace);
}

// The items array is created before the loop, so a job without items would still give an empty
// array and not null.
util::OrderedJson BatchJobStarted::to_json() const {
  util::OrderedJson j;
  j["job_id"] = job_id;
  j["case_id"] = case_id;
  j["items"] = util::OrderedJson::array();
  for (const auto& d : items) {
    util::OrderedJson item;
    item["item_id"] = d.item_id;
    item["pdf_path"] = d.pdf_path;
    item["file_name"] = d.file_name;
    j["items"].push_back(std::move(item));
  }
  return j;
}

// Any other name, the empty one included, falls through to "byok".
std::string compute_mode_for(const std::string& provider) {
  if (provider == "saas") return "saas";
  if (provider == "vllm" || provider == "ollama" || provider == "lm_studio") return "local";
  return "byok";
}

namespace {

bool is_audio_file(const fs::path& path) {
  static constexpr std::array<std::string_view, 9> kAudio = {"mp3", "wav", "m4a", "aac", "ogg",
                                                             "amr", "wma", "flac", "opus"};
  auto ext = lower_extension(path);
  // A path without an extension is not audio, so it counts towards needing the vision endpoint
  // unless it is an office file.
  return ext && std::ranges::find(kAudio, *ext) != kAudio.end();
}

// A path whose status cannot be read still passes when it is a cloud placeholder. The file type is
// not looked at.
bool path_passes(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec || db::is_cloud_placeholder_path(path);
}

// A caller's identifier is kept exactly as given, surrounding spaces included; trimming only
// decides whether it is blank. A blank or absent one at index 2 becomes "item_2_" followed by a
// new id.
std::string item_identifier(const BatchImportItemInput& in, std::size_t index) {
  if (in.item_id && !util::trim(*in.item_id).empty()) return *in.item_id;
  return util::fill("item_{}_{}", index, util::new_id("", 6));
}

// Shared by the "asr" and "vlm" sections, so both carry the same four keys.
util::Json endpoint_object(const std::string& provider, const std::string& base_url, const std::string& api_key,
                           const std::string& model) {
  return {{"api_key", api_key}, {"base_url", base_url}, {"model", model}, {"provider", provider}};
}

// Compact JSON with every object's keys in ascending byte order (util::Json
// keeps its keys sorted). Carries keys: it only ever goes to stdin.
std::string runner_config(const state::VlmSettings& s, const std::string& case_id, const std::string& security_level,
                          const util::Json& vlm) {
  util::Json options = {{"dpi", s.dpi},           {"local_ocr", s.local_ocr}, {"max_tokens", s.max_tokens},
                         {"thinking", s.thinking}, {"tile_grid", s.tile_grid}, {"tile_overlap", s.tile_overlap},
                         {"workers", s.workers}};
  util::Json config = {{"asr", endpoint_object(s.asr_provider, s.asr_base_url, s.asr_api_key, s.asr_model)},
                       {"case_id", case_id},
                       {"options", std::move(options)},
                       {"security_level", security_level},
                       {"vlm", vlm}};
  return util::dump_compact(config);
}

}  // namespace

std::expected<BatchJobStarted, std::string> spawn_batch_import(const std::shared_ptr<state::AppHandle>& handle,
                                                               state::AppState& app, const BatchImportRequest& req) {
  if (req.items.empty()) return std::unexpected("导入队列为空，请先选择 PDF 或扫描图像");
  BatchJobContext ctx;
  ctx.db_path = app.get_db_path();
  ctx.vault_root = app.vault_root;
  ctx.python = app.python_path;
  const auto settings = app.get_settings();

  auto cases = db::list_cases(ctx.db_path);
  if (!cases) return std::unexpected(cases.error());
  auto found = std::ranges::find_if(*cases, [&](const auto& c) { return c.id == req.case_id; });
  if (found == cases->end()) return std::unexpected(util::fill("案件不存在: {}", req.case_id));
  // The level comes from the stored case, not from the request, and must be set before the
  // endpoint is resolved with it.
  ctx.security_level = found->security_level;

  const bool needs_vision = std::ranges::any_of(req.items, [](const auto& it) {
    return !is_office_file(it.pdf_path) && !is_audio_file(it.pdf_path);
  });
  auto endpoint = app.resolve_endpoint(ctx.security_level, "vlm");
  // A missing endpoint stops the batch only if some item is neither office nor audio. Two audio
  // files start without one; adding a PDF makes the same request fail with the endpoint's error.
  if (!endpoint && needs_vision) return std::unexpected(endpoint.error());

  const fs::path engines = ctx.vault_root / "engines";
  ctx.vision_runner = engines / "vlm-scan-transcription" / "scripts" / "runner.py";
  ctx.media_runner = engines / "media-transcription" / "scripts" / "media_runner.py";
  ctx.office_runner = engines / "office-parsing" / "scripts" / "office_runner.py";
  std::error_code ec;
  (void)fs::status(ctx.vision_runner, ec);
  if (ec) return std::unexpected(util::fill("未找到解析引擎脚本: {}", ctx.vision_runner.string()));

  BatchJobStarted started;
  started.case_id = req.case_id;
  for (std::size_t i = 0; i < req.items.size(); ++i) {
    const auto& in = req.items[i];
    // One unreachable file refuses the whole batch, not just its own item.
    if (!path_passes(in.pdf_path)) return std::unexpected(util::fill("所选文件不存在: {}", in.pdf_path));
    BatchWorkItem item{.item_id = item_identifier(in, i),
                       .source_path = in.pdf_path,
                       .file_name = work_item_file_name(in.pdf_path),
                       .file_stem = work_item_file_stem(in.pdf_path),
                       .pages = in.pages,
                       .replace = in.replace.value_or(true),
                       .provenance = {in.submitting_party, in.party_reason, in.material_role, in.pinned_folder_key}};
    // The descriptor copies from the item, so it has to be built before the item is moved into the
    // context.
    started.items.push_back({item.item_id, in.pdf_path, item.file_name});
    ctx.items.push_back(std::move(item));
  }

  started.job_id = util::new_id("job_", 10);
  ctx.job_id = started.job_id;
  ctx.case_id = req.case_id;
  ctx.control = app.register_job(ctx.job_id);
  ctx.jobs = app.jobs;
  ctx.handle = handle;
  ctx.resume = req.resume.value_or(true);
  // Without an endpoint, which only a batch with no vision items gets this far with, the general
  // settings fill in. Provider and model below follow the same choice, so if the settings name
  // "ollama", the compute mode becomes "local".
  const auto vlm = endpoint ? endpoint_object(endpoint->provider, endpoint->base_url, endpoint->api_key, endpoint->model)
                            : endpoint_object(settings.provider, settings.base_url, settings.api_key, settings.model);
  ctx.runner_config = runner_config(settings, req.case_id, ctx.security_level, vlm);
  ctx.provider = endpoint ? endpoint->provider : settings.provider;
  ctx.model = endpoint ? endpoint->model : settings.model;
  ctx.compute_mode = compute_mode_for(ctx.provider);
  ctx.telemetry_enabled = settings.telemetry_enabled;
  ctx.cn_compliance_lock = settings.cn_compliance_lock;

  try {
    // The context belongs to the thread from here on and must not be read again; the catch block
    // therefore uses the job id kept in the reply. The thread may already be running before the
    // caller receives that id.
    std::thread(run_batch_import, std::move(ctx)).detach();
  } catch (const std::system_error& e) {
    app.jobs->remove_job(started.job_id);
    return std::unexpected(util::fill("无法启动导入任务线程: {}", e.what()));
  }
  return started;
}

// The item identifier is left unset so that one is generated, and an absent replace ends up as
// true. Errors from the batch start pass through unchanged.
std::expected<std::string, std::string> spawn_import_pdf(const std::shared_ptr<state::AppHandle>& handle,
                                                         state::AppState& app, const ImportPdfRequest& req) {
  BatchImportItemInput item;
  item.pdf_path = req.pdf_path;
  item.pages = req.pages;
  item.replace = req.replace;
  BatchImportRequest batch;
  batch.case_id = req.case_id;
  batch.items.push_back(std::move(item));
  batch.resume = true;
  auto started = spawn_batch_import(handle, app, batch);
  if (!started) return std::unexpected(started.error());
  return started->job_id;
}

}  // namespace sidecar
