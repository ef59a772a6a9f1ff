#include "sidecar/party_refresh.h"

#include <thread>

#include "db/party_rules.h"
#include "proc_util/python.h"

namespace sidecar {

PartyUpgradeGuard::~PartyUpgradeGuard() {
  if (app_ == nullptr) return;
  try {
    auto set = app_->party_upgrade_cases.lock();
    set->erase(case_id_);
  } catch (const util::BrokenLock&) {
    // The case stays in the set; later callers wait and then go on.
  }
}

std::optional<PartyUpgradeGuard> acquire_party_upgrade_slot(state::AppState& app, const std::string& case_id,
                                                            SlotWait wait) {
  try {
    auto set = app.party_upgrade_cases.lock();
    if (set->insert(case_id).second) return PartyUpgradeGuard(app, case_id);
  } catch (const util::BrokenLock&) {
    return std::nullopt;
  }
  for (int i = 0; i < wait.polls; ++i) {
    std::this_thread::sleep_for(wait.interval);
    try {
      if (!app.party_upgrade_cases.lock()->contains(case_id)) break;
    } catch (const util::BrokenLock&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

namespace {

// Runs the engine's party refresh and waits for it, at most `limit`.
void run_party_refresh(state::AppState& app, const std::filesystem::path& db_path, const std::string& case_id,
                       std::chrono::milliseconds limit) {
  proc_util::Command cmd = proc_util::python_command(app.python_path);
  for (const char* a : {"-m", "core.cli", "--db"}) cmd.arg(a);
  cmd.arg(db_path.string());
  for (const char* a : {"extract", "--case-id"}) cmd.arg(a);
  cmd.arg(case_id);
  for (const char* a : {"--mode", "rules", "--parties-only", "--reconcile"}) cmd.arg(a);
  cmd.env("PYTHONPATH", app.vault_root.string());
  cmd.dir(app.vault_root);
  // Nothing of the output is used; dropping it also means a chatty engine
  // can never block on a full pipe.
  cmd.in = cmd.out = cmd.err = proc_util::Stdio::Null;
  auto child = proc_util::spawn(cmd);
  if (!child) return;
  if (child->wait_for(limit)) return;
  child->kill();
  (void)child->wait();
}

}  // namespace

void upgrade_case_parties_if_needed(state::AppState& app, const std::string& case_id,
                                    std::chrono::milliseconds limit, SlotWait wait) {
  try {
    const std::filesystem::path db_path = app.get_db_path();
    if (!db::case_needs_party_rules_upgrade(db_path, case_id)) return;
    auto slot = acquire_party_upgrade_slot(app, case_id, wait);
    if (!slot) return;
    if (!db::case_needs_party_rules_upgrade(db_path, case_id)) return;
    run_party_refresh(app, db_path, case_id, limit);
  } catch (...) {
    // A broken lock or an exhausted resource: no refresh this time.
  }
}

}  // namespace sidecar
