#include "state/app_state.h"

namespace state {

AppState::AppState(std::filesystem::path root, std::filesystem::path db_path, std::filesystem::path python)
    : vault_root(std::move(root)),
      python_path(std::move(python)),
      jobs(std::make_shared<JobRegistry>()),
      db_path_(std::move(db_path)) {}

std::filesystem::path AppState::get_db_path() { return db_path_.get(); }

void AppState::set_db_path(std::filesystem::path p) { *db_path_.lock() = std::move(p); }

}  // namespace state
