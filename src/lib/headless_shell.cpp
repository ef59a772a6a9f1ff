/*
 * Drives the program from input lines instead of a display. A reader thread fills lines_, any
 * thread may fill tasks_, and the loop in run() works through both on the calling thread. mutex_
 * guards the queues, the view and in_flight_, while out_mutex_ keeps output lines from different
 * threads whole. in_flight_ is set before a dispatch and cleared by its answer, which holds back
 * the next line until then.
 */
#include "lib/headless_shell.h"

#include <chrono>
#include <istream>
#include <new>
#include <ostream>
#include <thread>

#include "util/text.h"

namespace lib {

// Stands in for the window: a window or menu call is written out as a line first, and then, where
// it alters something visible, applied to the shell's view. It refers to the shell without owning
// it, so it must not be used after the shell is destroyed.
class HeadlessShell::Handle : public state::AppHandle {
 public:
  explicit Handle(HeadlessShell& shell) : shell_(shell) {}

  bool emit(const std::string& event, const util::OrderedJson& payload) override {
    try {
      shell_.write_line({{"event", event}, {"payload", payload}});
    } catch (const std::bad_alloc&) {
      // Only running out of memory is reported as a failed send; other exceptions reach the
      // caller.
      return false;
    }
    return true;
  }
  bool post_to_main(std::function<void()> task) override {
    shell_.post(std::move(task));
    return true;
  }
  bool set_window_title(const std::string& title) override {
    record("set_window_title", {title});
    return change([&](View& v) { v.title = title; });
  }
  bool is_fullscreen() override { return shell_.view().fullscreen; }
  bool leave_fullscreen() override {
    record("leave_fullscreen", util::OrderedJson::array());
    return change([](View& v) { v.fullscreen = false; });
  }
  bool hide_window() override {
    record("hide_window", util::OrderedJson::array());
    return change([](View& v) { v.visible = false; });
  }
  bool unminimize_window() override {
    record("unminimize_window", util::OrderedJson::array());
    return true;
  }
  bool show_window() override {
    record("show_window", util::OrderedJson::array());
    return change([](View& v) { v.visible = true; });
  }
  bool focus_window() override {
    record("focus_window", util::OrderedJson::array());
    return true;
  }
  void install_menu(const std::string& label, bool checked) override {
    record("install_menu", {label, checked});
    change([&](View& v) {
      v.menu_installed = true;
      v.menu_label = label;
      v.menu_checked = checked;
    });
  }
  void update_menu(const std::string& label, bool checked) override {
    record("update_menu", {label, checked});
    change([&](View& v) {
      // An update before install_menu() is still written out but leaves the view as it was.
      if (!v.menu_installed) return;
      v.menu_label = label;
      v.menu_checked = checked;
    });
  }
  bool request_exit(int code) override {
    // Nothing stops here: the loop runs on until the input ends.
    record("request_exit", {code});
    return true;
  }

 private:
  void record(const char* call, util::OrderedJson args) { shell_.write_line({{"shell", call}, {"args", args}}); }
  // `f` runs with mutex_ held, so it must not call view() or post(), which lock the same
  // non-recursive mutex.
  template <class F>
  bool change(F f) {
    std::lock_guard<std::mutex> l(shell_.mutex_);
    f(shell_.view_);
    return true;
  }
  HeadlessShell& shell_;
};

HeadlessShell::HeadlessShell(std::istream& in, std::ostream& out)
    : in_(in), out_(out), handle_(std::make_shared<Handle>(*this)) {}

HeadlessShell::View HeadlessShell::view() {
  std::lock_guard<std::mutex> l(mutex_);
  return view_;
}

void HeadlessShell::post(std::function<void()> task) {
  std::lock_guard<std::mutex> l(mutex_);
  tasks_.push_back(std::move(task));
  // Wakes the loop in run() at once instead of at its next 50 ms look.
  cv_.notify_all();
}

void HeadlessShell::write_line(const util::OrderedJson& line) {
  std::lock_guard<std::mutex> l(out_mutex_);
  out_ << util::dump_compact(line) << '\n';
  out_.flush();
}

void HeadlessShell::handle_line(Dispatcher& dispatcher, const ShellHandlers& handlers, const std::string& line) {
  std::string text = util::trim(line);
  if (text.empty()) return;
  // The line is one level above its arguments.
  auto parsed = util::parse_json_checked(text, kMaxArgsDepth + 1);
  // The full parse gave no value, so the top level alone is read to find the command's name for
  // the answer. Without a string "cmd" the line falls through to the unreadable case.
  if (!parsed && parsed.error().too_deep) {
    util::Json top = util::parse_json_top_level(text);
    if (top.is_object() && top.contains("cmd") && top["cmd"].is_string()) {
      const std::string name = top["cmd"].get<std::string>();
      write_line({{"cmd", name}, {"ok", false}, {"answer", args_too_deep(name)}});
      return;
    }
  }
  if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
    write_line({{"cmd", nullptr}, {"ok", false}, {"answer", "unreadable input line: " + text}});
    return;
  }
  std::string name = (*parsed)["cmd"].get<std::string>();
  // A missing "args" becomes an empty object, but an explicit null stays null, in which Args finds
  // no keys.
  util::Json args = parsed->value("args", util::Json::object());
  // Driver-only lines stand for the user's own actions on the window.
  if (name == "__menu") {
    if (handlers.menu_event) handlers.menu_event(args.is_object() ? args.value("id", "") : "");
    return;
  }
  if (name == "__close") {
    if (handlers.close_requested) handlers.close_requested();
    return;
  }
  if (name == "__reopen") {
    if (handlers.run_event) handlers.run_event(RunEvent::Reopen);
    return;
  }
  {
    // Must come before dispatch(): a quick command answers inside that call, and a pool thread may
    // answer before it returns. Setting the flag afterwards would leave it true for good and no
    // further line would be taken. The lock is released first because the reply takes it too.
    std::lock_guard<std::mutex> l(mutex_);
    in_flight_ = true;
  }
  bool handled = dispatcher.dispatch(name, args, [this, name](Answer a) {
    // The answer is written before in_flight_ is cleared, so it precedes all output of the next
    // command.
    if (a) write_line({{"cmd", name}, {"ok", true}, {"answer", *a}});
    else write_line({{"cmd", name}, {"ok", false}, {"answer", a.error()}});
    // Notify under the lock: once in_flight_ is false the shell may end.
    std::lock_guard<std::mutex> l(mutex_);
    in_flight_ = false;
    cv_.notify_all();
  });
  // No reply will come for an unknown name, so the flag is cleared here. This is the loop's own
  // thread, so nobody needs waking.
  if (!handled) {
    write_line({{"cmd", name}, {"ok", false}, {"answer", command_not_found(name)}});
    std::lock_guard<std::mutex> l(mutex_);
    in_flight_ = false;
  }
}

int HeadlessShell::run(Dispatcher& dispatcher, const ShellHandlers& handlers) {
  if (handlers.setup) handlers.setup();
  // Input is read on a thread of its own; the main loop below takes the next
  // line only when no command is waiting for its answer.
  bool input_done = false;
  // `input_done` is a local of run() shared by reference under mutex_, so the thread has to be
  // joined before run() returns. The lock is not held while getline() blocks.
  std::thread reader([&] {
    std::string line;
    while (std::getline(in_, line)) {
      std::lock_guard<std::mutex> l(mutex_);
      lines_.push_back(line);
      cv_.notify_all();
    }
    std::lock_guard<std::mutex> l(mutex_);
    input_done = true;
    cv_.notify_all();
  });

  std::unique_lock<std::mutex> l(mutex_);
  for (;;) {
    // Tasks go before lines. With tasks A and B and line L queued, the order is A, B, L, and a
    // task that A posts also runs before L. The lock is dropped around each, since a task may post
    // again or change the view.
    if (!tasks_.empty()) {
      auto t = std::move(tasks_.front());
      tasks_.pop_front();
      l.unlock();
      t();
      l.lock();
      continue;
    }
    if (!in_flight_ && !lines_.empty()) {
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      l.unlock();
      handle_line(dispatcher, handlers, line);
      l.lock();
      continue;
    }
    // tasks_ is empty at this point, because the first branch starts the loop over while it holds
    // something.
    if (input_done && !in_flight_ && lines_.empty() && dispatcher.app()->jobs->unfinished() == 0) break;
    // Jobs end on threads of their own without notifying: look again shortly.
    cv_.wait_for(l, std::chrono::milliseconds(50));
  }
  l.unlock();
  // Destroying a std::thread that is still joinable would terminate the process.
  reader.join();
  if (handlers.run_event) {
    handlers.run_event(RunEvent::ExitRequested);
    handlers.run_event(RunEvent::Exit);
  }
  return 0;
}

}  // namespace lib
