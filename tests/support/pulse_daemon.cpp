/*
 * Starts a private PulseAudio daemon in a temporary folder, talks to it through pactl and feeds
 * audio to its pipe sources. start() writes the configuration, spawns the daemon, polls until it
 * answers and only then loads the default pipe source. Each pactl run and each ClientEnv take
 * their variables from client_env(), so they reach this daemon and not the user's own. write_fifo
 * is separate and needs just the path of a loaded source's FIFO.
 */
#include "support/pulse_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "proc_util/io.h"

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Sockets live in sockaddr_un.sun_path (108 bytes).
constexpr std::size_t kMaxSocketPath = 100;

// The start-up script, the length check, the wait in start() and server() share this path, so they
// cannot drift apart.
fs::path socket_path(const fs::path& dir) { return dir / "run" / "native"; }

// The file path is quoted, but the description is not, so a space in it would begin a new
// argument.
std::string pipe_source_args(const std::string& name, const std::string& description, const fs::path& fifo) {
  return "source_name=" + name + " file=\"" + fifo.string() + "\" format=float32le rate=" +
         std::to_string(PulseDaemon::kRate) + " channels=" + std::to_string(PulseDaemon::kChannels) +
         " source_properties=device.description=" + description;
}

// The daemon's start-up script: its socket and a null sink as the default
// output. The pipe source is loaded once it answers (to learn its module).
std::string startup_script(const fs::path& dir) {
  return "load-module module-native-protocol-unix auth-anonymous=1 socket=\"" + socket_path(dir).string() + "\"\n" +
         "load-module module-null-sink sink_name=" + PulseDaemon::kNullSink + "\n" +
         "set-default-sink " + PulseDaemon::kNullSink + "\n";
}

// Keeps error messages short: of a 2500-byte log, the first 500 bytes are dropped.
std::string log_tail(const fs::path& log) {
  std::string text = read_file(log);
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

bool ended(proc_util::Child& child, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (child.try_wait()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look catches a child that ended during the final sleep.
  return child.try_wait().has_value();
}

}  // namespace

// tmp_ is declared before dir_, so it already owns the folder when dir_ reads the path. Members go
// in reverse order after the destructor body, so the folder outlives the daemon.
PulseDaemon::PulseDaemon(proc_util::Child child, std::unique_ptr<TempDir> dir)
    : tmp_(std::move(dir)), dir_(tmp_->path()), child_(std::move(child)) {}

std::expected<std::unique_ptr<PulseDaemon>, std::string> PulseDaemon::start() {
  auto tmp = std::make_unique<TempDir>();
  const fs::path dir = tmp->path();
  // "/run/native" adds 11 characters, so a folder path of 89 just fits and one of 90 is refused,
  // before anything is spawned.
  if (socket_path(dir).string().size() > kMaxSocketPath) {
    return std::unexpected("temporary folder too long for a socket: " + dir.string());
  }
  fs::create_directories(dir / "home" / ".config");
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
  tmp->write("default.pa", startup_script(dir));
  // Without this, a client that finds no daemon could start another one and hide the failure.
  tmp->write("client.conf", "autospawn = no\n");

  proc_util::Command cmd("pulseaudio");
  // -n skips the default start-up script, so only the one written above runs. --daemonize=no keeps
  // the daemon our direct child, which try_wait, pid() and the signals in the destructor rely on.
  cmd.args = {"-n", "-F", (dir / "default.pa").string(), "--daemonize=no", "--system=no",
              "--exit-idle-time=-1", "--use-pid-file=no", "--high-priority=no", "--realtime=no",
              "--log-level=info", "--log-target=file:" + (dir / "daemon.log").string()};
  cmd.env("HOME", (dir / "home").string())
      .env("XDG_CONFIG_HOME", (dir / "home" / ".config").string())
      .env("XDG_RUNTIME_DIR", (dir / "run").string());
  // Inherited values would tie the daemon to the session of the user running the tests.
  cmd.env_remove = {"PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY"};
  cmd.in = cmd.out = cmd.err = proc_util::Stdio::Null;
  auto child = proc_util::spawn(cmd);
  if (!child) return std::unexpected("cannot start pulseaudio: " + child.error());
  // From here on, each early return destroys `d`, and its destructor stops the daemon.
  std::unique_ptr<PulseDaemon> d(new PulseDaemon(std::move(*child), std::move(tmp)));

  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked first in each round, so a daemon that dies at start is reported at once with its log
    // instead of at the deadline.
    if (d->child_.try_wait()) return std::unexpected("pulseaudio exited at start:\n" + log_tail(dir / "daemon.log"));
    if (fs::exists(socket_path(dir))) {
      auto info = d->pactl({"info"});
      // The socket file alone does not prove that the server answers, so a failed "info" is kept
      // for the final message and tried again.
      if (info) {
        auto pipe = d->add_pipe_source(kPipeSource, kPipeDescription);
        if (!pipe) return std::unexpected("cannot load the pipe source: " + pipe.error());
        d->pipe_module_ = pipe->module;
        // The source must be loaded before it can be named as the default.
        auto def = d->pactl({"set-default-source", kPipeSource});
        if (!def) return std::unexpected("cannot make the pipe source the default: " + def.error());
        return d;
      }
      last = info.error();
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::unexpected("pulseaudio did not answer within 20 s (" + last + "):\n" + log_tail(dir / "daemon.log"));
}

PulseDaemon::~PulseDaemon() {
  // A child that has already ended gets no signal, as its pid may belong to another process by
  // now.
  if (!child_.try_wait()) {
    ::kill(child_.pid(), SIGTERM);
    if (!ended(child_, 5s)) {
      (void)child_.kill();
      (void)child_.wait();
    }
  }
}

std::string PulseDaemon::server() const { return "unix:" + socket_path(dir_).string(); }

std::vector<std::pair<std::string, std::string>> PulseDaemon::client_env() const {
  return {{"PULSE_SERVER", server()},
          {"PULSE_COOKIE", (dir_ / "client.cookie").string()},
          {"PULSE_CLIENTCONFIG", (dir_ / "client.conf").string()}};
}

PulseDaemon::ClientEnv::ClientEnv(const PulseDaemon& d) {
  // The guards are kept in vars_, so the variables stay set as long as this object lives.
  for (auto& [k, v] : d.client_env()) vars_.push_back(std::make_unique<ScopedEnv>(k, v));
}

std::expected<std::string, std::string> PulseDaemon::pactl(const std::vector<std::string>& args) const {
  proc_util::Command cmd("timeout");
  // A pactl that hangs is ended by timeout after 10 s with status 124, which is reported below as
  // a failed exit.
  cmd.args = {"10", "pactl"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  for (auto& [k, v] : client_env()) cmd.env(k, v);
  // Keeps pactl's messages untranslated, whatever the user's locale.
  cmd.env("LC_ALL", "C");
  cmd.in = proc_util::Stdio::Null;
  cmd.out = cmd.err = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(cmd);
  if (!child) return std::unexpected("cannot start pactl: " + child.error());
  auto run = proc_util::collect(*child, "");
  if (!run) return std::unexpected("pactl: " + run.error());
  if (!run->status.success()) {
    return std::unexpected("pactl exited with " + std::to_string(run->status.code) + ": " + run->err);
  }
  return run->out;
}

std::expected<std::uint32_t, std::string> PulseDaemon::load_module(const std::string& name,
                                                                   const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"load-module", name};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = pactl(argv);
  if (!out) return std::unexpected(out.error());
  try {
    // stoul stops at the newline, so "23\n" gives 23; output without a leading number throws and
    // becomes the error below.
    return static_cast<std::uint32_t>(std::stoul(*out));
  } catch (const std::exception&) {
    return std::unexpected("load-module answered no index: " + *out);
  }
}

std::expected<void, std::string> PulseDaemon::unload_module(std::uint32_t index) const {
  auto out = pactl({"unload-module", std::to_string(index)});
  if (!out) return std::unexpected(out.error());
  return {};
}

std::expected<PulseDaemon::PipeSource, std::string> PulseDaemon::add_pipe_source(
    const std::string& name, const std::string& description) const {
  // Must follow the same naming as fifo(), which builds the default source's path by itself.
  const fs::path fifo = dir_ / "run" / (name + ".fifo");
  // pactl passes the arguments on as one string, split again by the server.
  auto index = load_module("module-pipe-source", {pipe_source_args(name, description, fifo)});
  if (!index) return std::unexpected(index.error());
  return PipeSource{*index, fifo};
}

std::expected<void, std::string> write_fifo(const fs::path& fifo, std::span<const float> samples,
                                            std::chrono::milliseconds limit) {
  // Non-blocking: a FIFO whose source is gone has no reader, and the open
  // fails at once instead of waiting for one.
  proc_util::Fd fd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected("cannot open " + fifo.string() + ": " + proc_util::errno_text(errno));
  const auto* p = reinterpret_cast<const char*>(samples.data());
  // Counted in bytes: 480 stereo frames are 960 floats, so 3840 bytes. With no samples the FIFO is
  // opened and nothing is written.
  std::size_t left = samples.size_bytes();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    // A write may take only part of the data, so the pointer moves on by what was accepted.
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    // A full FIFO or an interrupted call is no error; both fall through to the deadline check and
    // the wait.
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return std::unexpected("cannot write " + fifo.string() + ": " + proc_util::errno_text(errno));
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected("FIFO stayed full: " + fifo.string());
    // Waits for room in steps of at most 50 ms, so the deadline is looked at again even when no
    // reader drains the FIFO.
    pollfd pfd{fd.get(), POLLOUT, 0};
    (void)::poll(&pfd, 1, 50);
  }
  return {};
}

}  // namespace testsupport
