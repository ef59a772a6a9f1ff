/*
 * Runs one chat turn as a child process and relays its output as masked events. The caller's
 * thread validates the request, registers the job and builds the configuration; a detached thread
 * then owns a self-contained job record and drives the child. Cancellation arrives through the
 * shared job control, which holds the child while its output is being read. On each way out of the
 * turn the job is removed from the registry before any closing event is emitted, so a listener
 * reacting to that event no longer finds the job.
 */
#include "chat/chat_job.h"

#include <system_error>
#include <thread>

#include "chat/agent_lines.h"
#include "proc_util/io.h"
#include "proc_util/python.h"
#include "sidecar/engine.h"
#include "sidecar/model_payload.h"
#include "state/public_settings.h"
#include "util/failure.h"
#include "util/ids.h"
#include "util/secret_mask.h"
#include "util/text.h"

namespace chat {

namespace {

constexpr const char* kThreadFailure = "无法启动对话任务线程: ";

// The thread's own copy of what it needs. The paths are copied and the services held by shared
// pointers, so the thread does not refer back to the application state or to the request, which
// may be gone by the time it runs.
struct ChatJob {
  std::string job_id, case_id;
  std::filesystem::path python, vault_root;
  std::string config;
  std::vector<std::string> secrets;  // the configuration's keys, masked in every event
  std::shared_ptr<state::JobControl> control;
  std::shared_ptr<state::JobRegistry> jobs;
  std::shared_ptr<state::AppHandle> handle;

  // The payload is taken by value because masking rewrites it in place. Events have to go out
  // through here, or keys echoed by the agent would reach the front end.
  void emit(util::OrderedJson payload) const {
    mask_strings(payload);
    (void)handle->emit("chat-event", payload);
  }
  void close(const std::string& event, const std::string& message) const {
    emit(chat_closing_event(job_id, case_id, event, message));
  }
  // Walks arrays and objects to any depth and rewrites the string values. Object keys, numbers and
  // nulls stay as they are.
  void mask_strings(util::OrderedJson& v) const {
    if (v.is_string()) {
      v = util::mask_secrets(v.get<std::string>(), secrets);
    } else if (v.is_structured()) {
      for (auto& item : v) mask_strings(item);
    }
  }
};

proc_util::Command agent_command(const ChatJob& job) {
  auto cmd = proc_util::python_command(job.python);
  // The configuration contains model keys, so it is passed through standard input and does not
  // appear among the process arguments.
  cmd.args = {"-m", "core.chat_agent", "--config-stdin"};
  cmd.dir(job.vault_root);
  cmd.in = cmd.out = cmd.err = proc_util::Stdio::Pipe;
  return cmd;
}

// What ended the reading of the agent's output.
struct Relay {
  bool turn_ended = false;
  bool too_long = false;
};

Relay relay_lines(const ChatJob& job, int fd) {
  Relay r;
  proc_util::LineReader reader(fd);
  while (auto raw = reader.next()) {
    // The flag is tested after a line has arrived and before it is relayed, so output read after a
    // cancel is dropped.
    if (job.control->cancelled.load()) return r;
    auto line = read_agent_line(*raw);
    if (!line) continue;
    // The closing line is remembered but reading goes on until the output ends. Later lines are
    // still relayed, and the caller knows not to add a closing event of its own.
    if (line->ends_turn()) r.turn_ended = true;
    job.emit(chat_event(job.job_id, job.case_id, *line));
  }
  r.too_long = reader.too_long();
  return r;
}

void run_chat_turn(const ChatJob& job) {
  auto started = proc_util::spawn(agent_command(job));
  if (!started) {
    job.jobs->remove_job(job.job_id);
    job.close("error", "无法启动对话引擎边车: " + started.error());
    return;
  }
  // The child is stored before anything is written, so a cancel reaches it
  // even while the agent has not read its configuration yet.
  proc_util::Fd in = started->take_stdin();
  proc_util::Fd out = started->take_stdout();
  proc_util::Fd err = started->take_stderr();
  // The three pipe ends are taken out beforehand, because the child object is moved away here.
  job.control->set_child(std::move(*started));
  // The job can be cancelled from the moment it is registered, which may be before a child exists.
  // Such a cancel had nothing to stop, so it is repeated now that the child is stored.
  if (job.control->cancelled.load()) job.control->cancel();

  // Input and error output are handled beside the reading of standard output. Done one after
  // another, a child blocked on a full error pipe and a parent waiting for its output could wait
  // for each other forever.
  proc_util::StdinWriter writer;
  proc_util::Drainer drainer;
  try {
    writer = proc_util::StdinWriter(std::move(in), job.config);
    drainer = proc_util::Drainer(std::move(err));
  } catch (const std::system_error& e) {
    // The child is already running at this point and must be ended and reaped before the job is
    // given up.
    sidecar::kill_and_reap(*job.control);
    job.jobs->remove_job(job.job_id);
    job.close("error", kThreadFailure + std::string(e.what()));
    return;
  }

  const Relay relay = relay_lines(job, out.get());
  // Reading may have stopped early, with the child still writing. Closing this end makes its next
  // write fail instead of blocking on a full pipe, which would leave the wait below hanging.
  out.reset();
  if (auto child = job.control->take_child()) {
    // An agent whose line was too long may still be busy and is killed so that the wait ends. The
    // control may hold no child any more, in which case there is nothing to wait for.
    if (relay.too_long) child->kill();
    (void)child->wait();
  }
  // The helpers are joined after the wait, since the child's exit closes its pipe ends and so lets
  // them finish.
  writer.join();
  const std::string err_text = util::trim(sidecar::stage_error_text(drainer.join()));
  job.jobs->remove_job(job.job_id);

  // Cancellation is tested first because a stopped agent also leaves without a closing line and
  // would otherwise be reported as an error. If the agent sent its own "done" or "error" and
  // nobody cancelled, no branch applies and that line stays the last event.
  if (job.control->cancelled.load()) {
    job.close("cancelled", "已停止生成");
  } else if (relay.too_long && !relay.turn_ended) {
    job.close("error", proc_util::line_too_long_text());
  } else if (!relay.turn_ended) {
    job.close("error", err_text.empty() ? "对话边车提前退出，未返回完整结果" : "对话边车异常: " + err_text);
  }
}

void run_chat_job(const ChatJob& job) {
  // A failure that escapes the turn (memory running out) ends it with a
  // message, not the program.
  try {
    run_chat_turn(job);
  } catch (...) {
    // The exception may have come at any stage, so the child is ended here too; otherwise it could
    // outlive its job.
    sidecar::kill_and_reap(*job.control);
    job.jobs->remove_job(job.job_id);
    job.close("error", "对话边车异常: " + util::failure_text(std::current_exception()));
  }
}

}  // namespace

void read_record(util::RecordReader& r, ChatHistoryMessage& in) {
  r.required("role", in.role);
  r.required("content", in.content);
}

void read_record(util::RecordReader& r, StartChatRequest& in) {
  r.required("case_id", in.case_id);
  r.required("messages", in.messages);
  r.optional("thinking", in.thinking);
  r.optional("current_doc_id", in.current_doc_id);
  r.optional("current_page_no", in.current_page_no);
  r.optional("deliverable_kind", in.deliverable_kind);
  r.optional("ui_lang", in.ui_lang);
}

util::Json chat_config(const StartChatRequest& req, const std::filesystem::path& db_path,
                       const std::string& security_level, const util::Json& vlm, const state::VlmSettings& settings) {
  util::Json messages = util::Json::array();
  for (const auto& m : req.messages) messages.push_back({{"role", m.role}, {"content", m.content}});
  // A language of white space only counts as not given: "  " falls back to the settings, while a
  // real value is passed on untrimmed.
  const bool lang_given = req.ui_lang && !util::trim(*req.ui_lang).empty();
  return util::Json{{"db_path", util::from_utf8_lossy(db_path.string())},
                    {"case_id", req.case_id},
                    {"security_level", security_level},
                    {"ui_lang", lang_given ? *req.ui_lang : settings.ui_lang},
                    {"vlm", vlm},
                    {"thinking", req.thinking.value_or("disabled")},
                    {"current_doc_id", util::or_null(req.current_doc_id)},
                    {"current_page_no", util::or_null(req.current_page_no)},
                    {"deliverable_kind", util::or_null(req.deliverable_kind)},
                    {"lawyer_profile", util::Json(state::to_json(settings.lawyer_profile))},
                    {"messages", std::move(messages)}};
}

std::expected<std::string, std::string> spawn_case_chat(const std::shared_ptr<state::AppHandle>& handle,
                                                        state::AppState& app, const StartChatRequest& req) {
  // This check and the model lookup come before the registration, so their early returns have no
  // job to undo.
  if (req.messages.empty()) return std::unexpected("对话消息不能为空");
  ChatJob job;
  const auto db_path = app.get_db_path();
  job.vault_root = app.vault_root;
  job.python = app.python_path;
  auto model = sidecar::case_model_block(app, req.case_id, req.thinking);
  if (!model) return std::unexpected(model.error());

  job.job_id = util::new_id("chat_", 10);
  job.case_id = req.case_id;
  // The registry and the thread share this control object, which is how a cancel made elsewhere is
  // seen by the reading loop.
  job.control = app.register_job(job.job_id);
  job.jobs = app.jobs;
  job.handle = handle;
  const util::Json config = chat_config(req, db_path, model->case_summary.security_level, model->config["vlm"],
                                       app.get_settings());
  // The secrets are gathered from the same configuration that is sent, so the masking list matches
  // the keys the agent actually receives.
  job.secrets = util::secret_values(config);
  job.config = util::dump_compact(config);

  // The identifier is copied first because the job is moved into the thread, which may even finish
  // before this function returns.
  const std::string job_id = job.job_id;
  try {
    std::thread([job = std::move(job)] { run_chat_job(job); }).detach();
  } catch (const std::system_error& e) {
    // No thread exists to remove the job in this case, so the registration is undone here.
    app.jobs->remove_job(job_id);
    return std::unexpected(kThreadFailure + std::string(e.what()));
  }
  return job_id;
}

}  // namespace chat
