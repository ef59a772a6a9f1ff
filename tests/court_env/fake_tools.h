// Recording stand-ins for the system tools of the courtroom environment,
// put first on PATH: `pactl` keeps the output mute in a file, and
// `systemd-inhibit` runs the program it is given as a wrapper would.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace courtenv {

namespace fs = std::filesystem;

class FakeTools {
 public:
  // `with_system_dirs`: /usr/bin and /bin follow the fakes on PATH (the
  // keep-awake wrapper needs `tail`); without them only the fakes are found.
  explicit FakeTools(bool with_system_dirs = true)
      : path_("PATH", bin_.path().string() + (with_system_dirs ? ":/usr/bin:/bin" : "")) {}

  // pactl: every call appends "LC_ALL=<value>|<arguments>" to pactl.log.
  // get-sink-mute prints "Mute: <state>" (state file, "no" at first), or the
  // text of get_reply when set, or exits with get_exit when set;
  // set-sink-mute 1|0 writes yes|no to the state, or exits with set_exit.
  void install_pactl(const std::string& state = "no") {
    put("state", state + "\n");
    const std::string d = bin_.path().string();
    script("pactl", "#!/bin/sh\n"
                    "d='" + d + "'\n"
                    "printf 'LC_ALL=%s|%s\\n' \"$LC_ALL\" \"$*\" >> \"$d/pactl.log\"\n"
                    "if [ \"$1\" = get-sink-mute ]; then\n"
                    "  if [ -f \"$d/get_exit\" ]; then read -r c < \"$d/get_exit\"; exit \"$c\"; fi\n"
                    "  if [ -f \"$d/get_reply\" ]; then while IFS= read -r l; do printf '%s\\n' \"$l\"; done < \"$d/get_reply\"; exit 0; fi\n"
                    "  read -r s < \"$d/state\"; printf 'Mute: %s\\n' \"$s\"; exit 0\n"
                    "fi\n"
                    "if [ -f \"$d/set_exit\" ]; then read -r c < \"$d/set_exit\"; exit \"$c\"; fi\n"
                    "if [ \"$3\" = 1 ]; then echo yes > \"$d/state\"; else echo no > \"$d/state\"; fi\n");
  }

  // systemd-inhibit: appends its arguments (one a line, then "--") to
  // inhibit.log, starts the program after its options in the background,
  // writes that program's process id to inhibit.child and waits for it; it
  // passes no signal on. With `exit_at_once` it records and exits 1.
  void install_inhibit(bool exit_at_once = false) {
    const std::string d = bin_.path().string();
    script("systemd-inhibit", "#!/bin/sh\n"
                              "d='" + d + "'\n"
                              "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$d/inhibit.log\"; done\n"
                              "echo -- >> \"$d/inhibit.log\"\n" +
                                  std::string(exit_at_once ? "exit 1\n" : "") +
                                  "while [ $# -gt 0 ]; do case \"$1\" in --*) shift;; *) break;; esac; done\n"
                                  "\"$@\" &\n"
                                  "echo $! > \"$d/inhibit.child.tmp\"; mv \"$d/inhibit.child.tmp\" \"$d/inhibit.child\"\n"
                                  "wait\n");
  }

  // xdg-open: appends its arguments to open.log and exits with `exit_code`.
  void install_xdg_open(int exit_code) {
    const std::string d = bin_.path().string();
    script("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + d + "/open.log'\nexit " + std::to_string(exit_code) + "\n");
  }
  std::vector<std::string> open_calls() { return lines("open.log"); }

  void put(const std::string& name, const std::string& text) { bin_.write(name, text); }
  void remove(const std::string& name) { fs::remove(bin_ / name); }
  std::string mute_state() { return first_line("state"); }
  // The pactl calls so far, each "LC_ALL=C|<arguments>".
  std::vector<std::string> pactl_calls() { return lines("pactl.log"); }
  std::vector<std::string> inhibit_args() { return lines("inhibit.log"); }
  std::optional<int> inhibit_child() {
    if (!fs::exists(bin_ / "inhibit.child")) return std::nullopt;
    return std::stoi(first_line("inhibit.child"));
  }
  void clear_log() { fs::remove(bin_ / "pactl.log"); }

 private:
  void script(const std::string& name, const std::string& body) {
    auto p = bin_.write(name, body);
    fs::permissions(p, fs::perms::owner_all);
  }
  std::vector<std::string> lines(const std::string& name) {
    std::vector<std::string> out;
    std::ifstream in(bin_ / name);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::string first_line(const std::string& name) {
    auto l = lines(name);
    return l.empty() ? "" : l.front();
  }

  testsupport::TempDir bin_;
  testsupport::ScopedEnv path_;
};

inline const std::string kGet = "LC_ALL=C|get-sink-mute @DEFAULT_SINK@";
inline const std::string kMute = "LC_ALL=C|set-sink-mute @DEFAULT_SINK@ 1";
inline const std::string kUnmute = "LC_ALL=C|set-sink-mute @DEFAULT_SINK@ 0";

}  // namespace courtenv
