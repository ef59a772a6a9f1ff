// The process-wide application state: created once at start-up, borrowed
// by every handler until the process ends.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "state/jobs.h"
#include "util/guarded.h"

namespace state {

class AppState {
 public:
  AppState(std::filesystem::path vault_root, std::filesystem::path db_path, std::filesystem::path python_path);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The data root: at once the vault root passed to the engine, the engine
  // root and the working folder of every engine process. Never changes.
  const std::filesystem::path vault_root;

  // A copy of the current vault database path.
  std::filesystem::path get_db_path();
  void set_db_path(std::filesystem::path p);

  // The engine's interpreter (a path or a bare command name). Never changes.
  const std::filesystem::path python_path;

  // Job registry; job threads keep a reference to it.
  const std::shared_ptr<JobRegistry> jobs;
  std::shared_ptr<JobControl> register_job(const std::string& id) { return jobs->register_job(id); }
  bool cancel_job(const std::string& id) { return jobs->cancel_job(id); }

 private:
  util::Guarded<std::filesystem::path> db_path_;
};

}  // namespace state
