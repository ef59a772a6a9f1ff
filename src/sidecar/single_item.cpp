/*
 * Takes one evidence file through transcription, ingestion and extraction, each in a Python child
 * process, announcing progress on the way. The run folder is chosen first; the runner then gets
 * its configuration on stdin and writes into that folder, and ingestion stores what it finds
 * there. An Item carries the totals from the runner's lines into the later announcements. Failure
 * or cancellation while transcribing, or failure while ingesting, ends the item, whereas a failed
 * extraction only changes the closing message. Announcements go through one callback that masks
 * the configured keys.
 */
#include "sidecar/single_item.h"

#include <fstream>
#include <limits>
#include <new>

#include "db/vault.h"
#include "native_doc/spreadsheet.h"
#include "proc_util/io.h"
#include "proc_util/python.h"
#include "sidecar/engine.h"
#include "sidecar/evidence_kinds.h"
#include "sidecar/run_folder.h"
#include "sidecar/runner_lines.h"
#include "util/private_paths.h"
#include "util/secret_mask.h"
#include "util/text.h"

namespace sidecar {

namespace fs = std::filesystem;

namespace {

using Count = std::optional<std::uint64_t>;

// The announcements of one item, with the running state the numbers come from.
struct Item {
  // The request, callback and secrets are held by reference; run_single_item keeps them alive for
  // as long as the item exists.
  const SingleItemRequest& req;
  const ItemProgress& emit;  // masks the keys of the runner configuration
  const std::vector<std::string>& secrets;
  RunnerLineState lines;

  // Turning with_totals off sends absent numbers instead of a token sum of 0, for announcements
  // made before the runner has reported anything.
  void say(const std::string& stage, const std::string& event, const std::string& message, Count page = {},
           bool with_totals = true) const {
    Count total = with_totals ? lines.last_total : Count{};
    Count tokens = with_totals ? Count{lines.token_sum} : Count{};
    emit(stage, event, page, total, std::nullopt, tokens, message);
  }
  // The message is masked on its way through emit, but the text goes straight into the outcome and
  // so is masked here.
  ItemOutcome fail(const std::string& event, const std::string& code, const std::string& message,
                   std::string text, std::optional<std::string> detail = std::nullopt) const {
    say("failed", event, message);
    return ItemFailure{code, util::mask_secrets(text, secrets), std::move(detail)};
  }
};

// Writes the workbook's sheets for the office runner; false when the
// workbook cannot be read (memory running out included: the runner's own
// decoder then says why) or the file cannot be written.
bool write_sheets_file(const fs::path& source, const fs::path& run_folder, const fs::path& target) {
  std::string text;
  try {
    auto sheets = native_doc::parse_excel_file(source.string());
    if (!sheets) return false;
    // The whole text is built before the target is opened, so an unreadable workbook leaves an
    // earlier sheets file untouched.
    text = native_doc::sheets_file_text(*sheets);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::error_code ec;
  // The runner has not started yet, so its folder may not exist. A failure here is not checked,
  // because opening the file below then fails as well.
  fs::create_directories(run_folder, ec);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << text;
  // Closing flushes the buffer, so a write the disk refuses shows up in the stream state returned
  // next.
  out.close();
  return static_cast<bool>(out);
}

// Besides building the command, this writes the sheets file into the run folder when the source is
// an xls workbook. If that fails, --sheets-json is left out and the runner has to decode the
// workbook itself.
proc_util::Command runner_command(const SingleItemRequest& req, const fs::path& run_folder) {
  auto cmd = proc_util::python_command(req.python);
  cmd.args = {req.runner.string(), "--input", req.source.string(), "--output", run_folder.string(),
              "--config-stdin", "--event-stream"};
  if (lower_extension(req.source) == "xls") {
    const fs::path sheets = run_folder / "_xls_sheets.json";
    if (write_sheets_file(req.source, run_folder, sheets)) {
      cmd.arg("--sheets-json");
      cmd.arg(sheets.string());
    }
  }
  if (req.resume) cmd.arg("--resume");
  if (req.pages && !util::trim(*req.pages).empty()) {
    cmd.arg("--pages");
    cmd.arg(util::trim(*req.pages));
  }
  cmd.dir(req.vault_root);
  // The configuration, which can hold keys, travels over stdin and so stays out of the argument
  // list; stdout brings the event lines and stderr the error text.
  cmd.in = cmd.out = cmd.err = proc_util::Stdio::Pipe;
  return cmd;
}

proc_util::Command ingest_command(const SingleItemRequest& req, const fs::path& run_folder) {
  auto cmd = proc_util::python_command(req.python);
  cmd.args = {"-m", "core.cli", "--db", req.db_path.string(), "--vault-root", req.vault_root.string(), "ingest",
              "--case-id", req.case_id, "--output-dir", run_folder.string(), "--source-file", req.source.string()};
  if (req.replace) cmd.arg("--replace");
  const std::pair<const char*, const std::optional<std::string>*> flags[] = {
      {"--submitting-party", &req.provenance.submitting_party},
      {"--party-reason", &req.provenance.party_reason},
      {"--material-role", &req.provenance.material_role},
      {"--pinned-folder-key", &req.provenance.pinned_folder_key}};
  for (const auto& [flag, value] : flags) {
    // Unset and blank values send no flag at all, and others are trimmed: " plaintiff " goes out
    // as "plaintiff".
    if (!*value || util::trim(**value).empty()) continue;
    cmd.arg(flag);
    cmd.arg(util::trim(**value));
  }
  cmd.dir(req.vault_root);
  // Ingestion takes no input; with a null stdin, a read in the child ends at once instead of
  // waiting.
  cmd.in = proc_util::Stdio::Null;
  cmd.out = cmd.err = proc_util::Stdio::Pipe;
  return cmd;
}

// Runs the engine's rules extraction; true when it succeeded.
bool run_extraction(const SingleItemRequest& req) {
  auto cmd = proc_util::python_command(req.python);
  cmd.args = {"-m", "core.cli", "--db", req.db_path.string(), "extract", "--case-id", req.case_id, "--mode", "rules"};
  cmd.dir(req.vault_root);
  cmd.in = proc_util::Stdio::Null;
  cmd.out = cmd.err = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(cmd);
  if (!child) return false;
  auto output = proc_util::collect(*child, {});
  // Failing to start, to be collected or to exit successfully all read as false. That is not fatal
  // to the item, whose document is already stored by then.
  return output && output->status.success();
}

// Relays the runner's lines until its output ends or the job is cancelled.
void read_progress(Item& item, int fd) {
  proc_util::LineReader reader(fd);
  while (auto raw = reader.next()) {
    // Tested after a line has arrived, so a line that comes in after the cancellation is dropped
    // and not announced.
    if (item.req.control->cancelled.load()) break;
    std::string line = util::trim(util::from_utf8_lossy(*raw));
    if (line.empty()) continue;
    auto value = util::parse_json_lenient(line);
    // Stray output that is not JSON is skipped, while a JSON value that is not an object is still
    // announced as "info".
    if (value.is_discarded()) continue;
    RunnerLineEvent e = apply_runner_line(item.lines, value);
    item.emit("transcribing", e.event, e.page, e.total, e.elapsed_ms, e.total_tokens, e.message);
  }
}

// Transcription; nothing when it succeeded, else the item's outcome.
std::optional<ItemOutcome> transcribe(Item& item, const fs::path& run_folder) {
  const auto& req = item.req;
  auto started = proc_util::spawn(runner_command(req, run_folder));
  if (!started) {
    const std::string message = "无法启动 Python 边车: " + started.error();
    item.say("failed", "spawn_error", message, {}, false);
    return ItemFailure{"SPAWN_ERROR", message, std::nullopt};
  }
  // Stdin is fed and stderr drained alongside the reading of stdout; otherwise a full pipe could
  // leave the runner and this function waiting for each other.
  proc_util::StdinWriter writer(started->take_stdin(), req.runner_config);
  proc_util::Fd out = started->take_stdout();
  proc_util::Fd err = started->take_stderr();
  // The three pipe ends must be taken before this move, after which the child belongs to the
  // control and can be reached by a cancellation.
  req.control->set_child(std::move(*started));
  // A cancellation that arrived before set_child had no child to act on, so it is repeated now
  // that there is one.
  if (req.control->cancelled.load()) req.control->cancel();
  proc_util::Drainer drainer(std::move(err));

  read_progress(item, out.get());
  // Closed before waiting: after an early break, a runner that is still writing gets an error
  // instead of blocking on a full pipe.
  out.reset();

  // No child here means it was taken from the control in the meantime, which is treated as a
  // cancellation. There is then nothing to wait for, so the two helpers are detached rather than
  // joined.
  auto child = req.control->take_child();
  if (!child) {
    writer.detach();
    drainer.detach();
    item.say("cancelled", "item_cancelled", "《" + req.display_name + "》已取消解析");
    return ItemCancelled{};
  }
  // Waiting comes before the join, because a writer with text left over is released once the
  // runner has ended and its side of stdin is closed.
  auto status = child->wait();
  writer.join();
  if (!status) {
    // With the runner's end unconfirmed, its stderr may still be open and a join could block.
    drainer.detach();
    const std::string message = "等待解析进程失败: " + status.error();
    return item.fail("wait_error", "WAIT_ERROR", message, message);
  }
  const std::string err_text = stage_error_text(drainer.join());
  // Tested before the exit code, so that a runner stopped by a cancellation is not reported as a
  // failure.
  if (req.control->cancelled.load()) {
    item.say("cancelled", "item_cancelled", "《" + req.display_name + "》解析已中止（已完成页已保留断点缓存）");
    return ItemCancelled{};
  }
  std::error_code ec;
  const int code = status->code;
  // Exit code 1 is accepted as long as blocks.jsonl exists. Code 0 without that file is a failure,
  // and becomes "RUNNER_EXIT_0" if the lines named no category.
  if ((code == 0 || code == 1) && fs::exists(run_folder / "blocks.jsonl", ec)) return std::nullopt;
  const std::string category = runner_failure_category(code, item.lines.last_failure_category);
  auto texts = failure_category_texts(category, err_text);
  return item.fail(category, category, texts.message, util::trim(err_text), texts.detail);
}

// What `ingest` reports: the name of the stored document whose content the
// file repeats, and whether it removed documents whose content no file holds
// any more (the case's rows then need the extraction, a duplicate too).
struct Stored {
  std::optional<std::string> duplicate_of;
  bool removed = false;
};

Stored stored_outcome(const std::string& ingest_output) {
  util::Json v = util::parse_json_lenient(util::trim(util::from_utf8_lossy(ingest_output)));
  Stored out;
  // Output that is not an object reads as a new document with nothing removed.
  if (!v.is_object()) return out;
  auto removed = v.find("removed");
  out.removed = removed != v.end() && removed->is_number_integer() && removed->get<std::int64_t>() > 0;
  if (!v.contains("duplicate_of") || !v["duplicate_of"].is_object()) return out;
  const util::Json& d = v["duplicate_of"];
  // Set to an empty name first, so that the file counts as a duplicate even if none of the keys
  // holds a usable name. With a blank doc_title and file_name "a.pdf", the result is "a.pdf".
  out.duplicate_of = std::string();
  for (const char* key : {"doc_title", "file_name", "doc_id", "raw_file_id"}) {
    auto it = d.find(key);
    if (it != d.end() && it->is_string() && !util::trim(it->get<std::string>()).empty()) {
      out.duplicate_of = it->get<std::string>();
      break;
    }
  }
  return out;
}

std::expected<Stored, ItemOutcome> ingest(Item& item, const fs::path& run_folder) {
  // The last total is passed as the page too, so after 12 pages the announcement reads 12 of 12.
  item.say("ingesting", "ingest_start", "正在写入本地 SQLite 与 FTS5 索引…", item.lines.last_total);
  auto child = proc_util::spawn(ingest_command(item.req, run_folder));
  if (!child) {
    const std::string message = "启动入库脚本失败: " + child.error();
    return std::unexpected(item.fail("ingest_spawn_failed", "INGEST_SPAWN_ERROR", message, message));
  }
  auto output = proc_util::collect(*child, {});
  // Failing to collect the output shares its code with failing to start; an unsuccessful exit gets
  // its own code and carries the process's error output.
  if (!output) {
    const std::string message = "启动入库脚本失败: " + output.error();
    return std::unexpected(item.fail("ingest_spawn_failed", "INGEST_SPAWN_ERROR", message, message));
  }
  if (output->status.success()) return stored_outcome(output->out);
  const std::string err = util::trim(util::from_utf8_lossy(output->err));
  return std::unexpected(item.fail("ingest_failed", "INGEST_FAILED", "入库失败: " + err, err));
}

}  // namespace

std::string duplicate_message(const std::string& display_name, const std::string& stored_name) {
  return "《" + display_name + "》与已入库文书《" + stored_name + "》内容相同，未重复入库";
}

std::string completion_message(const std::string& display_name, std::uint32_t moderation_pages, bool extraction_ok) {
  if (moderation_pages > 0)
    return "《" + display_name + "》已完成入库（其中 " + std::to_string(moderation_pages) +
           " 页因触发云端内容风控，已自动使用 300 DPI 页面截图本机离线 OCR 识别并加入待核清单）";
  if (!extraction_ok) return "《" + display_name + "》已完成解析与入库，但主体与时间线抽取未成功，可稍后重新抽取";
  return "《" + display_name + "》已完成解析、入库与时间线抽取！";
}

ItemOutcome run_single_item(const SingleItemRequest& req, const ItemProgress& emit) {
  // Whatever the engine echoes of the keys it was given never leaves here.
  const std::vector<std::string> secrets = util::secret_values_in_text(req.runner_config);
  // This has to be a named object, because the item keeps only a reference to it.
  const ItemProgress masked = [&](const std::string& stage, const std::string& event, Count page, Count total,
                                  Count elapsed, Count tokens, const std::string& message) {
    emit(stage, event, page, total, elapsed, tokens, util::mask_secrets(message, secrets));
  };
  Item item{req, masked, secrets, {}};
  // The run folders hold the evidence's text and page images: the folder
  // above them is the user's alone before the engine creates any of them.
  (void)util::create_private_dirs(db::vault_runs_folder(req.db_path, req.vault_root));
  // Chosen before the runner starts, as the choice depends on what earlier runs left on disk.
  const fs::path run_folder =
      choose_run_folder(case_runs_folder(req.db_path, req.vault_root, req.case_id), req.stem, req.source);
  item.say("starting", "init", "准备解析《" + req.display_name + "》…", {}, false);

  if (auto outcome = transcribe(item, run_folder)) return *outcome;
  auto stored = ingest(item, run_folder);
  if (!stored) return stored.error();

  // A runner that never gave a total counts as one page.
  const std::uint64_t pages = item.lines.last_total.value_or(1);
  const std::uint32_t moderation = item.lines.moderation_pages;
  // A total beyond 32 bits is clamped rather than cut: 5000000000 becomes 4294967295.
  ItemCompleted done{static_cast<std::uint32_t>(std::min<std::uint64_t>(pages, std::numeric_limits<std::uint32_t>::max())),
                     item.lines.token_sum, moderation, stored->duplicate_of};
  if (done.duplicate_of) {
    // The result is ignored, since the closing message speaks only of the duplicate.
    if (stored->removed) (void)run_extraction(req);
    item.say("completed", "item_completed", duplicate_message(req.display_name, *done.duplicate_of),
             item.lines.last_total);
    return done;
  }

  item.say("extracting", "extract_start", "正在更新涉案主体与事实时间线…", item.lines.last_total);
  // The outcome is a completed item either way; the flag only selects the closing text.
  const bool extracted = run_extraction(req);
  item.say("completed", "item_completed", completion_message(req.display_name, moderation, extracted),
           item.lines.last_total);
  return done;
}

}  // namespace sidecar
