// A shell without a display: the command driver of tests and benchmarks.
//
// run() reads JSON lines {"cmd": NAME, "args": {...}} from an input stream
// and dispatches each through the real dispatcher, one at a time: it waits
// for a command's answer before it takes the next line, while events and
// main-thread tasks keep flowing. Every answer, event and window or menu call
// is written as one JSON object a line:
//   {"cmd": NAME, "ok": true|false, "answer": VALUE}
//   {"event": NAME, "payload": VALUE}
//   {"shell": CALL, "args": [...]}
// At the end of input it waits until no job is running, then returns 0.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

#include "lib/desktop_shell.h"

namespace lib {

class HeadlessShell : public DesktopShell {
 public:
  HeadlessShell(std::istream& in, std::ostream& out);
  std::shared_ptr<state::AppHandle> handle() override { return handle_; }
  int run(Dispatcher& dispatcher, const ShellHandlers& handlers) override;

  // What the window and menu look like now (for tests).
  struct View {
    std::string title = "tESSORIN / 泰索林";
    bool visible = true;
    bool fullscreen = false;
    bool menu_installed = false;
    std::string menu_label;
    bool menu_checked = false;
  };
  View view();

 private:
  class Handle;
  friend class Handle;
  void post(std::function<void()> task);
  void handle_line(Dispatcher& dispatcher, const ShellHandlers& handlers, const std::string& line);
  void write_line(const util::OrderedJson& line);

  std::istream& in_;
  std::ostream& out_;
  std::mutex out_mutex_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::deque<std::string> lines_;
  bool in_flight_ = false;
  View view_;
  std::shared_ptr<state::AppHandle> handle_;
};

}  // namespace lib
