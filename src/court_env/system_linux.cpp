#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "court_env/system.h"
#include "proc_util/io.h"
#include "util/text.h"

namespace court_env {
namespace {

constexpr const char* kDefaultSink = "@DEFAULT_SINK@";
constexpr const char* kInhibitReason = "开庭模式：庭审期间保持设备唤醒";
// A keep-awake process still running this long after its start holds its lock.
constexpr auto kKeepAwakeSettle = std::chrono::milliseconds(200);

// pactl's words are read in English whatever the user's language.
proc_util::Command pactl(std::vector<std::string> args) {
  proc_util::Command cmd("pactl");
  cmd.args = std::move(args);
  cmd.env("LC_ALL", "C");
  cmd.in = proc_util::Stdio::Null;
  cmd.out = proc_util::Stdio::Null;
  cmd.err = proc_util::Stdio::Null;
  return cmd;
}

}  // namespace

std::optional<bool> get_system_output_muted() {
  auto cmd = pactl({"get-sink-mute", kDefaultSink});
  cmd.out = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(cmd);
  if (!child) return std::nullopt;
  auto run = proc_util::collect(*child, "");
  if (!run || !run->status.success()) return std::nullopt;
  const std::string answer = util::ascii_lower(util::trim(util::from_utf8_lossy(run->out)));
  if (answer == "mute: yes") return true;
  if (answer == "mute: no") return false;
  return std::nullopt;
}

bool set_system_output_muted(bool muted) {
  auto child = proc_util::spawn(pactl({"set-sink-mute", kDefaultSink, muted ? "1" : "0"}));
  if (!child) return false;
  auto status = child->wait();
  return status && status->success();
}

std::optional<proc_util::Child> start_keep_awake() {
  proc_util::Command cmd("systemd-inhibit");
  cmd.args = {"--what=idle:sleep", "--who=Tessorin", std::string("--why=") + kInhibitReason,
              "tail", "--pid=" + std::to_string(::getpid()), "-f", "/dev/null"};
  cmd.in = proc_util::Stdio::Null;
  cmd.out = proc_util::Stdio::Null;
  cmd.err = proc_util::Stdio::Null;
  cmd.own_process_group = true;
  auto child = proc_util::spawn(cmd);
  if (!child) return std::nullopt;
  if (child->wait_for(kKeepAwakeSettle, std::chrono::milliseconds(10))) return std::nullopt;
  return std::move(*child);
}

void stop_keep_awake(proc_util::Child& child) {
  // The whole group, so the program the wrapper runs ends with it whatever
  // the wrapper does with signals.
  if (!child.kill_group()) (void)child.kill();
  (void)child.wait();
  child.close_pipes();
}

std::expected<void, std::string> open_file_in_default_app(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected("目标文件不存在: " + path);
  proc_util::Command cmd("xdg-open");
  cmd.arg(path);
  cmd.in = cmd.out = cmd.err = proc_util::Stdio::Null;
  cmd.dies_with_program = false;
  auto child = proc_util::spawn(cmd);
  if (!child) return std::unexpected("调用 xdg-open 打开 Word 文档失败: " + child.error());
  auto ended = child->wait_for(std::chrono::seconds(5));
  if (ended && !ended->success()) return std::unexpected("系统未能找到打开 .docx 的默认办公软件（Word / WPS / Pages）");
  return {};  // ended well, or still running: opened (~Child reaps it in the background)
}

}  // namespace court_env
