// What the courtroom environment guard asks of the system: the mute of the
// sound output and a keep-awake process. Programs are found by name through
// PATH and get their arguments as an argv vector; each call waits for its
// program on the calling thread.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "proc_util/process.h"

namespace court_env {

// The mute of the default output: `pactl get-sink-mute @DEFAULT_SINK@` with
// LC_ALL=C (PulseAudio, or PipeWire's Pulse server). true for "Mute: yes",
// false for "Mute: no"; nothing when pactl cannot start, fails or prints
// anything else.
std::optional<bool> get_system_output_muted();

// `pactl set-sink-mute @DEFAULT_SINK@ 1|0` with LC_ALL=C; true when it exits
// with status 0, false when it fails or cannot start.
bool set_system_output_muted(bool muted);

// Starts `systemd-inhibit --what=idle:sleep --who=Tessorin --why=...
// tail --pid=<this process> -f /dev/null` in a process group of its own,
// tied to this program (it also ends by itself when the program ends).
// Nothing when it cannot start or is gone 200 ms after its start (no login
// manager, refused), in which case it has been reaped.
std::optional<proc_util::Child> start_keep_awake();

// Kills the keep-awake process with everything it started and reaps it;
// failures are ignored.
void stop_keep_awake(proc_util::Child& child);

// Hands an existing regular file to `xdg-open` (dies_with_program off: the
// opened application outlives this program). Waits at most 5 s: still
// running counts as opened (without a desktop, xdg-open may run the
// application in the foreground) and the child is reaped in the background.
// Failure: "目标文件不存在: {}", the start message, or the no-application
// message for a non-zero exit.
std::expected<void, std::string> open_file_in_default_app(const std::string& path);

}  // namespace court_env
