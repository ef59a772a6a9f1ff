/*
 * Imports the files of a batch one after the other on the calling thread and reports each step as
 * an "import-progress" event. For each item, Batch::run_item() checks for a cancel or a halt,
 * makes sure the file is on disk, then either imports it or unpacks it and imports its entries.
 * Outcomes gather in one Counters object, which finish() turns into the summary diagnostic and the
 * closing event. run_batch_import() wraps the whole run and reports an exception as the end of the
 * batch.
 */
#include "sidecar/batch_import.h"

#include <chrono>

#include "db/files.h"
#include "db/vault.h"
#include "sidecar/batch_diagnostics.h"
#include "sidecar/engine.h"
#include "sidecar/evidence_kinds.h"
#include "sidecar/hydrate.h"
#include "sidecar/runner_lines.h"
#include "sidecar/single_item.h"
#include "util/failure.h"
#include "util/fill.h"

namespace sidecar {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// All keys are written each time; a number that does not apply is null, so a reader can tell
// "unknown" from 0.
util::OrderedJson ImportProgressEvent::to_json() const {
  auto num = [](const std::optional<std::uint64_t>& v) { return v ? util::OrderedJson(*v) : util::OrderedJson(nullptr); };
  util::OrderedJson j;
  j["job_id"] = job_id;
  j["item_id"] = item_id;
  j["item_index"] = item_index;
  j["item_total"] = item_total;
  j["case_id"] = case_id;
  j["file_name"] = file_name;
  j["stage"] = stage;
  j["event"] = event;
  j["page"] = num(page);
  j["total"] = num(total);
  j["elapsed_ms"] = num(elapsed_ms);
  j["total_tokens"] = num(total_tokens);
  j["message"] = message;
  return j;
}

// The identifier becomes a folder name, so only one that is a single path component is used:
// "case_7" stays, while a missing or empty one, "..", or "a/b" leads to "_manual".
fs::path zip_staging_folder_for_case(const fs::path& vault_root, const std::optional<std::string>& existing_case_id) {
  const auto& id = existing_case_id;
  const bool plain = id && !id->empty() && *id != "." && *id != ".." &&
                     id->find('/') == std::string::npos && id->find('\0') == std::string::npos;
  return zip_staging_folder(vault_root, plain ? *id : std::string("_manual"));
}

namespace {

// The clock is steady, so the difference can't be negative and the cast to unsigned can't wrap.
std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Each item adds to exactly one of succeeded, failed and cancelled, and a zip archive counts as
// one item whatever it holds. halt carries the message of the failure that stopped the batch; once
// set, no later item is run.
struct Counters {
  std::uint64_t succeeded = 0, failed = 0, cancelled = 0;
  std::uint64_t duplicates = 0;  // succeeded items whose content the vault already held
  std::uint32_t pages = 0, moderation_pages = 0;
  std::uint64_t tokens = 0;
  std::optional<std::string> halt;
};

// Works on the caller's context by reference, so the context must outlive the batch. One object
// serves one run, since the counters are never reset.
class Batch {
 public:
  explicit Batch(BatchJobContext& ctx) : ctx_(ctx), total_(ctx.items.size()) {}

  void run() {
    const auto start = Clock::now();
    // Held open for the batch: SQLite checkpoints and removes the write-ahead
    // log when the last connection to a vault closes, which every engine step
    // of every item would otherwise pay for.
    auto vault = db::open_conn(ctx_.db_path);
    for (std::size_t i = 0; i < ctx_.items.size(); ++i) run_item(i);
    // Skipped when an item throws; run_batch_import() then removes the job and sends the closing
    // event itself.
    finish(ms_since(start));
  }

 private:
  void emit(ImportProgressEvent ev) { (void)ctx_.handle->emit("import-progress", ev.to_json()); }

  // Fixes the item's identity once, so the steps below pass only what changes. The callback holds
  // this and must not outlive the batch.
  ItemProgress emitter(std::size_t index) {
    const auto& item = ctx_.items[index];
    return [this, index, id = item.item_id, name = item.file_name](
               const std::string& stage, const std::string& event, std::optional<std::uint64_t> page,
               std::optional<std::uint64_t> total, std::optional<std::uint64_t> elapsed,
               std::optional<std::uint64_t> tokens, const std::string& message) {
      emit({ctx_.job_id, id, index, total_, ctx_.case_id, name, stage, event, page, total, elapsed, tokens, message});
    };
  }

  // Chosen by the file actually imported, so entries of one archive can go to different runners.
  // An office or media runner that is not installed falls back to the vision runner; with the
  // error code, exists() does not throw.
  fs::path runner_for(const fs::path& path) const {
    std::error_code ec;
    if (is_office_file(path) && fs::exists(ctx_.office_runner, ec)) return ctx_.office_runner;
    if (is_media_file(path) && fs::exists(ctx_.media_runner, ec)) return ctx_.media_runner;
    return ctx_.vision_runner;
  }

  // Takes source, name and stem apart from the item because an archive entry has its own, while
  // pages, replace and provenance come from the archive's item.
  ItemOutcome import(const BatchWorkItem& item, const fs::path& source, const std::string& name,
                     const std::string& stem, const ItemProgress& say) {
    SingleItemRequest req{ctx_.control, ctx_.python, runner_for(source), ctx_.vault_root, ctx_.db_path,
                          ctx_.case_id, source, name, stem, item.pages, item.replace, ctx_.resume,
                          item.provenance, ctx_.runner_config};
    return run_single_item(req, say);
  }

  void run_item(std::size_t index);
  bool hydrate(const BatchWorkItem& item, Clock::time_point start, const ItemProgress& say);
  void run_archive(const BatchWorkItem& item, Clock::time_point start, const ItemProgress& say);
  void record_outcome(std::size_t index, const ItemOutcome& outcome, const std::string& ext, std::uint64_t ms);
  void note(BatchDiagnostic d, const std::string& ext) {
    d.category = "transcribe";
    d.file_ext = ext;
    record_batch_diagnostics(ctx_, d);
  }
  void finish(std::uint64_t batch_ms);

  BatchJobContext& ctx_;
  const std::uint64_t total_;
  Counters n_;
};

// A cancel is tested before a halt, so items left over after both count as cancelled, not failed.
void Batch::run_item(std::size_t index) {
  const auto& item = ctx_.items[index];
  const auto say = emitter(index);
  if (ctx_.control->cancelled.load()) {
    ++n_.cancelled;
    say("cancelled", "item_cancelled", {}, {}, {}, {}, util::fill("已跳过《{}》（任务已取消）", item.file_name));
    return;
  }
  // The remaining items are counted as failed without being started, each with the halt message,
  // so the totals still add up.
  if (n_.halt) {
    ++n_.failed;
    say("failed", "batch_halted_auth", {}, {}, {}, {}, util::fill("已暂停等待处理（{}）", *n_.halt));
    return;
  }
  const std::string ext = lower_extension(item.source_path).value_or("");
  // Started before the download, so the reported time includes waiting for the cloud drive.
  const auto start = Clock::now();
  if (!hydrate(item, start, say)) return;
  // An archive does its own counting and reporting and does not pass through record_outcome().
  if (ext == "zip") return run_archive(item, start, say);
  auto outcome = import(item, item.source_path, item.file_name, item.file_stem, say);
  record_outcome(index, outcome, ext, ms_since(start));
}

// False when the item ended here (cancelled or never downloaded).
bool Batch::hydrate(const BatchWorkItem& item, Clock::time_point start, const ItemProgress& say) {
  // A path that is missing or can't be examined is not failed at once: it may be a cloud file not
  // yet on this machine, so a download is tried first.
  std::error_code ec;
  const bool readable = fs::status(item.source_path, ec).type() != fs::file_type::not_found && !ec;
  if (readable && !db::is_cloud_placeholder_path(item.source_path)) return true;
  say("starting", "cloud_hydrating", {}, {}, {}, {},
      util::fill("正在请求云盘下载《{}》到本地（可随时中止，45s 无响应自动跳过）…", item.file_name));
  // The limit of 45 seconds is also written out in the messages before and after this call; change
  // them together.
  switch (hydrate_cloud_file_with_timeout(item.source_path, ctx_.control, std::chrono::seconds(45))) {
    case HydrateResult::Available:
      return true;
    case HydrateResult::Cancelled:
      ++n_.cancelled;
      say("cancelled", "item_cancelled", {}, {}, {}, {}, util::fill("已中止云盘下载《{}》", item.file_name));
      return false;
    case HydrateResult::Unavailable:
      ++n_.failed;
      say("failed", "cloud_hydrate_timeout", {}, {}, ms_since(start), {},
          util::fill("云盘文件《{}》连续 45 秒无下载进展已自动跳过。请先在 iCloud / OneDrive / 网盘客户端将其下载到本机后再增量扫描。",
                      item.file_name));
      return false;
  }
  // Not reached for the three results above; it gives the function a value after the switch.
  return false;
}

// Unpacks into the case's staging folder and imports the supported entries as parts of a single
// item. Local totals are kept first because the item's own result depends on all entries together.
void Batch::run_archive(const BatchWorkItem& item, Clock::time_point start, const ItemProgress& say) {
  static const std::string kSizeLimit = "压缩包解压后超过 4 GiB 上限，已停止解压";
  say("starting", "unpacking_cloud_zip", {}, {}, {}, {}, util::fill("正在解包云盘压缩包《{}》…", item.file_name));
  const auto staging = zip_staging_folder_for_case(ctx_.vault_root, ctx_.case_id);
  bool size_limit = false;
  std::string write_failure;
  const auto entries = unpack_zip_via_python(item.source_path, staging, ctx_.python, ctx_.vault_root, ctx_.db_path,
                                             &size_limit, &write_failure);
  std::uint32_t pages = 0, moderation = 0;
  std::uint64_t tokens = 0, completed = 0, duplicates = 0, cancelled = 0;
  for (const auto& entry : entries) {
    if (!is_supported_evidence_file(entry.path)) continue;
    // After a cancel no further entry is started.
    if (ctx_.control->cancelled.load()) {
      ++cancelled;
      continue;
    }
    // Entries report through the archive's callback, so their events carry the item id and file
    // name of the archive.
    auto outcome = import(item, entry.path, work_item_file_name(entry.path), work_item_file_stem(entry.path), say);
    if (auto done = std::get_if<ItemCompleted>(&outcome)) {
      ++completed;
      if (done->duplicate_of) ++duplicates;
      pages += done->pages;
      moderation += done->moderation_pages;
      tokens += done->total_tokens;
    } else if (std::holds_alternative<ItemCancelled>(outcome)) {
      ++cancelled;
    }
  }
  // What the entries that did complete brought in counts whatever the end.
  n_.pages += pages;
  n_.moderation_pages += moderation;
  n_.tokens += tokens;
  // One cancelled entry makes the whole archive cancelled, even if others completed. With 3 stored
  // and 2 skipped, cancelled grows by one and the message gives 3 and 2.
  if (cancelled > 0) {
    ++n_.cancelled;
    say("cancelled", "item_cancelled", {}, {}, ms_since(start), tokens,
        util::fill("压缩包《{}》已中止：已入库 {} 份，已取消 {} 份", item.file_name, completed, cancelled));
    return;
  }
  // A failed entry adds to neither count, so the archive fails only when no entry completed: two
  // completed and one failed still end as a success.
  if (completed == 0) {
    ++n_.failed;
    // The most specific cause wins: a write failure replaces the size limit, which replaces the
    // general text about finding no evidence.
    std::string message = size_limit ? kSizeLimit : util::fill("压缩包《{}》内未发现可解析证据或解析未完成", item.file_name);
    // A full disk is no archive without evidence.
    if (!write_failure.empty()) message = failure_category_texts(kOutputUnwritable, write_failure).message;
    say("failed", "zip_empty_or_failed", {}, {}, ms_since(start), {}, message);
    return;
  }
  ++n_.succeeded;
  // The archive is a duplicate only if every completed entry was: 3 of 3 counts, 2 of 3 does not.
  // completed is above zero here, so 0 == 0 can't slip through.
  if (duplicates == completed) ++n_.duplicates;
  std::string message = util::fill("压缩包《{}》解包并入库完成（共 {} 页）", item.file_name, pages);
  if (size_limit) message += "；" + kSizeLimit;
  // Page and total are both the sum of pages, which shows the item as fully done.
  say("completed", "item_completed", pages, pages, ms_since(start), tokens, message);
}

// Books the outcome of a plain file. Completed and cancelled items return early, so what follows
// the two branches handles failures only.
void Batch::record_outcome(std::size_t index, const ItemOutcome& outcome, const std::string& ext, std::uint64_t ms) {
  if (auto done = std::get_if<ItemCompleted>(&outcome)) {
    ++n_.succeeded;
    if (done->duplicate_of) ++n_.duplicates;
    n_.pages += done->pages;
    n_.moderation_pages += done->moderation_pages;
    n_.tokens += done->total_tokens;
    // The item succeeded, but some pages took the local fallback, which is worth a warning of its
    // own.
    if (done->moderation_pages > 0) {
      BatchDiagnostic d;
      d.severity = "warn";
      d.event_name = "transcribe_moderation_ocr";
      d.error_code = "CONTENT_MODERATION";
      d.message = util::fill("Content moderation triggered on {}/{} page(s); handled via 300 DPI Screenshot Local OCR",
                             done->moderation_pages, done->pages);
      d.detail = {{"moderation_fallback_pages", done->moderation_pages}};
      d.page_count = done->pages;
      d.duration_ms = ms;
      d.input_tokens = done->total_tokens;
      note(std::move(d), ext);
    }
    return;
  }
  if (std::holds_alternative<ItemCancelled>(outcome)) {
    ++n_.cancelled;
    return;
  }
  const auto& failure = std::get<ItemFailure>(outcome);
  ++n_.failed;
  // A failure in the sign-in or model settings would hit each later item too, so it halts the
  // batch. A network failure may pass: it only raises an alert, and the next item is still tried.
  if (failure.detail) {
    if (failure.code == "AUTH_OR_MODEL_ERROR") {
      n_.halt = *failure.detail;
    } else if (failure.code == "NETWORK_ERROR" && !n_.halt) {
      // Item id and file name are empty because the alert concerns the batch, though the index
      // still tells where it arose.
      emit({ctx_.job_id, "", index, total_, ctx_.case_id, "", "error_alert", failure.code, {}, {}, {}, {},
            *failure.detail});
    }
  }
  BatchDiagnostic d;
  d.severity = "error";
  d.event_name = "transcribe_failed";
  d.error_code = failure.code;
  d.message = failure.text;
  d.detail = {{"resume_enabled", ctx_.resume}};
  d.duration_ms = ms;
  note(std::move(d), ext);
}

// The job is removed first, so it is no longer registered by the time the closing event arrives.
void Batch::finish(std::uint64_t batch_ms) {
  ctx_.jobs->remove_job(ctx_.job_id);
  // A batch in which every item was cancelled, or which had none, leaves no summary and starts no
  // upload.
  if (n_.succeeded > 0 || n_.failed > 0) {
    BatchDiagnostic d;
    d.severity = n_.failed > 0 ? "warn" : "info";
    d.event_name = "transcribe_batch_summary";
    d.message = util::fill("Batch finished: ok={}/{}, failed={}, pages={}, mod_ocr={}", n_.succeeded, total_,
                           n_.failed, n_.pages, n_.moderation_pages);
    // The keys stand in ascending byte order, as BatchDiagnostic asks.
    d.detail = {{"cancelled_count", n_.cancelled}, {"failed_count", n_.failed},
                {"moderation_fallback_pages", n_.moderation_pages}, {"succeeded_count", n_.succeeded},
                {"total_items", total_}};
    d.page_count = n_.pages;
    d.duration_ms = batch_ms;
    d.input_tokens = n_.tokens;
    note(std::move(d), "");
    flush_batch_diagnostics(ctx_);
  }
  std::string stage = "batch_completed", message;
  // Succeeded items that added nothing new are told apart.
  const std::string same =
      n_.duplicates > 0 ? util::fill("，其中 {} 份与已入库文书内容相同", n_.duplicates) : std::string();
  // A cancel takes precedence over a halt in the closing message. The halted case keeps the stage
  // "batch_completed" and differs only in its text, which opens with the halt message.
  if (ctx_.control->cancelled.load()) {
    stage = "batch_cancelled";
    message = util::fill("批量任务已中止：成功 {} 份{}，失败 {} 份，已取消 {} 份。", n_.succeeded, same, n_.failed,
                         n_.cancelled);
  } else if (n_.halt) {
    message = util::fill("{}（本轮已完成 {}/{} 份{}）", *n_.halt, n_.succeeded, total_, same);
  } else {
    std::string suffix;
    if (n_.moderation_pages > 0)
      suffix = util::fill("（其中 {} 页触发云端内容审查，已自动切换 300 DPI 页面截图本机离线 OCR 保底入库并加入待核清单）",
                           n_.moderation_pages);
    message = util::fill("批量任务结束：成功 {} / {} 份{}，失败 {} 份。{}", n_.succeeded, total_, same, n_.failed, suffix);
  }
  // Item indexes run from 0 to total_ - 1, so an index equal to total_, with an empty item id,
  // marks an event about the whole batch.
  emit({ctx_.job_id, "", total_, total_, ctx_.case_id, "", stage, stage, {}, {}, {}, {}, message});
}

}  // namespace

// Takes the context by value, so it lives until the function returns and the handler below can
// still use it after the Batch is gone.
void run_batch_import(BatchJobContext ctx) {
  // A failure that escapes an item (memory running out) ends the batch
  // with a message, not the program.
  try {
    Batch(ctx).run();
  } catch (...) {
    // The exception may have interrupted a running engine step, so its process is ended before the
    // job is removed and the end announced.
    kill_and_reap(*ctx.control);
    ctx.jobs->remove_job(ctx.job_id);
    // The closing event is "batch_completed" here as well, with the failure in its message, so a
    // listener waiting for the end still gets one.
    const std::string message = "批量任务异常中止: " + util::failure_text(std::current_exception());
    (void)ctx.handle->emit("import-progress", ImportProgressEvent{ctx.job_id, "", ctx.items.size(), ctx.items.size(),
                                                                  ctx.case_id, "", "batch_completed", "batch_completed",
                                                                  {}, {}, {}, {}, message}
                                                  .to_json());
  }
}

}  // namespace sidecar
