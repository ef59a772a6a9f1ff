/*
 * Talks to the user's systemd manager by running a command for each request, and holds the one
 * control the whole process shares. Both available and run go through capture, where a failed
 * start, a failed wait and a time-out all become an empty result. The shared control is created on
 * first use, and is read and replaced only under control_mutex.
 */
#include "mcp/service_control.h"

#include <map>
#include <mutex>

#include "mcp/locations.h"
#include "proc_util/bounded.h"

namespace mcp {

namespace fs = std::filesystem;

namespace {

constexpr auto kRunLimit = std::chrono::seconds(10);
constexpr std::size_t kOutputCap = 1u << 20;

// The lines KEY=VALUE of `show-environment`.
std::map<std::string, std::string> parse_environment(const std::string& text) {
  std::map<std::string, std::string> env;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(start, nl - start);
    // Splits at the first "=", so A=b=c gives A the value "b=c". Lines without one are skipped and
    // a later duplicate wins.
    if (auto eq = line.find('='); eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    start = nl + 1;
  }
  return env;
}

// Links and ".." are resolved first, so two spellings of one folder match. The folder need not
// exist yet; an error on either side counts as different.
bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  const fs::path ca = fs::weakly_canonical(a, ea), cb = fs::weakly_canonical(b, eb);
  return !ea && !eb && ca == cb;
}

class SystemdControl : public ServiceControl {
 public:
  explicit SystemdControl(std::string program) : program_(std::move(program)) {}

  bool available() override {
    auto out = capture({"show-environment"});
    if (!out || !out->status.success()) return false;
    const auto env = parse_environment(out->out);
    fs::path manager_config;
    // A relative value is treated as unset: with XDG_CONFIG_HOME=conf and HOME=/home/u the result
    // is /home/u/.config.
    if (auto it = env.find("XDG_CONFIG_HOME"); it != env.end() && fs::path(it->second).is_absolute())
      manager_config = it->second;
    else if (auto home = env.find("HOME"); home != env.end() && fs::path(home->second).is_absolute())
      manager_config = fs::path(home->second) / ".config";
    else
      return false;
    const fs::path ours = config_home();
    return ours.is_absolute() && same_folder(manager_config, ours);
  }

  bool run(const std::vector<std::string>& args) override {
    auto out = capture(args);
    return out && out->status.success();
  }

 private:
  std::optional<proc_util::Output> capture(const std::vector<std::string>& args) {
    proc_util::Command cmd(program_);
    cmd.arg("--user");
    for (const auto& a : args) cmd.arg(a);
    cmd.in = proc_util::Stdio::Null;
    cmd.out = cmd.err = proc_util::Stdio::Pipe;
    auto child = proc_util::spawn(cmd);
    if (!child) return std::nullopt;
    auto out = proc_util::run_bounded(*child, "", kRunLimit, kOutputCap);
    // A command that ran but ended with a non-zero status still passes here, so callers must test
    // the status.
    if (!out) return std::nullopt;
    return *out;
  }

  std::string program_;
};

std::mutex& control_mutex() {
  static std::mutex m;
  return m;
}

// Returns a reference to the shared pointer itself, so callers must hold control_mutex while they
// use it.
std::shared_ptr<ServiceControl>& current() {
  static std::shared_ptr<ServiceControl> c = systemd_service_control();
  return c;
}

}  // namespace

std::shared_ptr<ServiceControl> systemd_service_control(std::string program) {
  return std::make_shared<SystemdControl>(std::move(program));
}

std::shared_ptr<ServiceControl> service_control() {
  std::lock_guard<std::mutex> l(control_mutex());
  // The caller gets its own copy of the pointer, which keeps a control alive even if it is
  // replaced meanwhile.
  return current();
}

void set_service_control(std::shared_ptr<ServiceControl> control) {
  std::lock_guard<std::mutex> l(control_mutex());
  current() = control ? std::move(control) : systemd_service_control();
}

}  // namespace mcp
