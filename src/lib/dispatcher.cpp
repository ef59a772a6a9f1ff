/*
 * Finds a command in the table, runs its handler with the injected state and turns the outcome
 * into an answer. dispatch() runs a quick handler on the calling thread and queues an asynchronous
 * one, with its own copy of the call, on the blocking pool. On both paths an exception that leaves
 * the handler becomes an error text under the command's failure prefix, and answer_call() delivers
 * the result.
 */
#include "lib/dispatcher.h"

#include <exception>
#include <future>

#include "util/blocking_pool.h"
#include "util/failure.h"

namespace lib {

std::string command_not_found(const std::string& name) { return "Command " + name + " not found"; }

std::string args_too_deep(const std::string& command) { return "命令参数嵌套过深: " + command; }

std::expected<util::Json, std::string> read_call_args(const std::string& command,
                                                      const std::optional<std::string>& text) {
  if (!text) return util::Json::object();
  auto parsed = util::parse_json_checked(*text, kMaxArgsDepth);
  if (!parsed) {
    if (parsed.error().too_deep) return std::unexpected(args_too_deep(command));
    return std::unexpected("invalid args for command `" + command + "`: not valid JSON: " + parsed.error().message);
  }
  if (parsed->is_null()) return util::Json::object();
  return std::move(*parsed);
}

// Only a reference to `args` is kept, so the JSON must outlive the reader.
Args::Args(std::string command, const util::Json& args) : command_(std::move(command)), args_(args) {}

const util::Json* Args::find(const char* key) const {
  // Arguments that are not an object count as having no keys: req() then reports a missing key and
  // opt() gives nothing.
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

std::string Args::invalid(const char* key, const std::string& reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason;
}

Answer run_blocking_plain(const std::function<Answer()>& body, const std::string& prefix) {
  try {
    return body();
  } catch (...) {
    return std::unexpected(prefix + ": " + util::failure_text(std::current_exception()));
  }
}

void answer_call(const Reply& reply, Answer answer, const std::string& prefix) {
  try {
    reply(std::move(answer));
    return;
  } catch (...) {
    try {
      // The first attempt moved `answer` away, so the second sends a new, short message built from
      // the exception.
      reply(std::unexpected(prefix + ": " + util::failure_text(std::current_exception())));
    } catch (...) {
      // Not even a message could be sent; the caller's thread goes on.
    }
  }
}

Answer run_blocking_state(state::AppState& app, const std::function<Answer(state::AppState&)>& body,
                          const std::string& prefix) {
  return run_blocking_plain([&] { return body(app); }, prefix);
}

Dispatcher::Dispatcher(std::shared_ptr<state::AppState> app, std::shared_ptr<state::AppHandle> handle, CommandTable table)
    : app_(std::move(app)), handle_(std::move(handle)), table_(std::move(table)) {}

bool Dispatcher::dispatch(const std::string& name, const util::Json& args, Reply reply) {
  auto it = table_.find(name);
  // `reply` is not called here; the caller words the refusal, as the headless shell does with
  // command_not_found().
  if (it == table_.end()) return false;
  const CommandDef& def = it->second;

  if (def.shape == Shape::Quick) {
    Args reader(name, args);
    Call call{*app_, app_, handle_, reader};
    // A quick command that fails unexpectedly still answers, and the next
    // call works.
    answer_call(reply, run_blocking_plain([&] { return def.handler(call); }, def.failure_prefix), def.failure_prefix);
    return true;
  }

  // The caller's `name` and `args` may be gone when the pool runs this, so they are copied. `this`
  // and `def` are only referenced: the dispatcher must outlive its queued tasks, and table_ must
  // keep its entries.
  auto task = [this, &def, name, args, reply = std::move(reply)]() {
    Args reader(name, args);
    Call call{*app_, app_, handle_, reader};
    Answer answer = run_blocking_state(*app_, [&](state::AppState&) { return def.handler(call); },
                                       def.failure_prefix);
    answer_call(reply, std::move(answer), def.failure_prefix);
  };
  util::blocking_pool().execute(std::move(task));
  return true;
}

}  // namespace lib
