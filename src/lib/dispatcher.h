// The command dispatcher: finds a command's handler by its exact name,
// reads its arguments and answers once with the JSON form of the result or
// one message.
//
// Quick commands run on the calling thread and answer before dispatch()
// returns. Asynchronous commands read their arguments and run their body on
// the blocking pool; their answer comes later from a pool thread.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "state/app_handle.h"
#include "state/app_state.h"
#include "util/json.h"

namespace lib {

// The JSON form of a result, or one user-facing message.
using Answer = std::expected<util::OrderedJson, std::string>;
using Reply = std::function<void(Answer)>;

// The "Command {} not found" answer that the shell gives for an unknown name.
std::string command_not_found(const std::string& name);

// How deep a call's arguments may nest (the argument object is level 1).
inline constexpr int kMaxArgsDepth = util::kMaxJsonDepth;
// "命令参数嵌套过深: {}" with the command name.
std::string args_too_deep(const std::string& command);
// Reads the argument text of a call as a shell receives it: absent or null
// is an empty object. Text that is not JSON, or that nests deeper than
// kMaxArgsDepth, is refused with a message naming the command.
std::expected<util::Json, std::string> read_call_args(const std::string& command,
                                                      const std::optional<std::string>& text);

// Reads a command's camelCase argument keys in parameter order. The first
// problem ends the reading; `error()` then holds the dispatcher's message.
class Args {
 public:
  Args(std::string command, const util::Json& args);

  template <class T>
  T req(const char* key) {
    T out{};
    if (error_) return out;
    const util::Json* v = find(key);
    if (v == nullptr || v->is_null()) {
      error_ = invalid(key, "command " + command_ + " missing required key " + key);
      return out;
    }
    read_into(key, *v, out);
    return out;
  }

  // Any JSON value, null included; only a missing key is refused.
  util::Json req_present(const char* key) {
    if (error_) return nullptr;
    const util::Json* v = find(key);
    if (v == nullptr) {
      error_ = invalid(key, "command " + command_ + " missing required key " + key);
      return nullptr;
    }
    return *v;
  }

  template <class T>
  std::optional<T> opt(const char* key) {
    if (error_) return std::nullopt;
    const util::Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    T out{};
    if (!read_into(key, *v, out)) return std::nullopt;
    return out;
  }

  bool ok() const { return !error_.has_value(); }
  const std::string& error() const { return *error_; }

 private:
  const util::Json* find(const char* key) const;
  std::string invalid(const char* key, const std::string& reason) const;
  template <class T>
  bool read_into(const char* key, const util::Json& v, T& out) {
    auto r = util::read_json_value<T>(v);
    if (!r) {
      error_ = invalid(key, r.error());
      return false;
    }
    out = std::move(*r);
    return true;
  }

  std::string command_;
  const util::Json& args_;
  std::optional<std::string> error_;
};

// What a handler gets: the state and handle injected by the dispatcher and
// the argument reader.
struct Call {
  state::AppState& app;
  const std::shared_ptr<state::AppState>& app_ptr;
  const std::shared_ptr<state::AppHandle>& handle;
  Args& args;
};

enum class Shape { Quick, Async };

struct CommandDef {
  Shape shape;
  std::function<Answer(Call&)> handler;
  // Prefix of the answer when the worker running an asynchronous body fails.
  std::string failure_prefix = "后台任务执行异常";
};

using CommandTable = std::map<std::string, CommandDef, std::less<>>;

// Runs `body` with the state, turning a failure of the worker (an escaped
// exception) into "<prefix>: <description>", the description "内存不足" when
// memory ran out. Used for every asynchronous body.
Answer run_blocking_state(state::AppState& app, const std::function<Answer(state::AppState&)>& body,
                          const std::string& prefix = "后台任务执行异常");
Answer run_blocking_plain(const std::function<Answer()>& body, const std::string& prefix = "后台任务执行异常");
// Hands `answer` to `reply`; when that fails (an answer too large to send),
// hands it "<prefix>: <description>" instead, so every call is answered.
void answer_call(const Reply& reply, Answer answer, const std::string& prefix);

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<state::AppState> app, std::shared_ptr<state::AppHandle> handle, CommandTable table);

  // Answers the call through `reply` exactly once and returns true; returns
  // false without answering when no command has that exact name.
  bool dispatch(const std::string& name, const util::Json& args, Reply reply);

  const std::shared_ptr<state::AppState>& app() const { return app_; }
  const std::shared_ptr<state::AppHandle>& handle() const { return handle_; }
  const CommandTable& table() const { return table_; }

 private:
  std::shared_ptr<state::AppState> app_;
  std::shared_ptr<state::AppHandle> handle_;
  CommandTable table_;
};

// The table of every command the program has.
CommandTable build_command_table();

}  // namespace lib
