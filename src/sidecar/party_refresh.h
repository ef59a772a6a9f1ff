// The party-rules refresh: before a case's overview is read, a case whose
// parties were extracted under older rules is reconciled once by the
// engine. One refresh per case at a time: a process-wide slot per case
// (AppState::party_upgrade_cases) lets a second caller wait for the running
// refresh instead of starting its own.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "state/app_state.h"

namespace sidecar {

// Proof that the caller holds one case's slot; releases it when it ends.
class PartyUpgradeGuard {
 public:
  PartyUpgradeGuard(state::AppState& app, std::string case_id) : app_(&app), case_id_(std::move(case_id)) {}
  PartyUpgradeGuard(PartyUpgradeGuard&& o) noexcept : app_(std::exchange(o.app_, nullptr)), case_id_(o.case_id_) {}
  PartyUpgradeGuard& operator=(PartyUpgradeGuard&&) = delete;
  PartyUpgradeGuard(const PartyUpgradeGuard&) = delete;
  // Removes the case from the set, unless its lock is broken.
  ~PartyUpgradeGuard();

 private:
  state::AppState* app_;
  std::string case_id_;
};

// How long a second caller waits for a running refresh of the same case.
struct SlotWait {
  std::chrono::milliseconds interval{50};
  int polls = 300;
};

// The slot when it was free; otherwise waits (polling) until the running
// refresh ends or the polls run out and returns nothing, never claiming the
// slot. A broken lock gives nothing at once.
std::optional<PartyUpgradeGuard> acquire_party_upgrade_slot(state::AppState& app, const std::string& case_id,
                                                            SlotWait wait = {});

// The longest the engine's party refresh may run before it is killed.
inline constexpr std::chrono::seconds kPartyRefreshLimit{120};

// When the case is due, claims its slot, checks again and runs
//   <python> -m core.cli --db <db> extract --case-id <id> --mode rules
//            --parties-only --reconcile
// in the data root with PYTHONPATH set to it, waiting at most `limit`: a run
// that takes longer is killed and reaped. Nothing here fails: whatever the
// engine does, the caller goes on and reads what the vault holds.
void upgrade_case_parties_if_needed(state::AppState& app, const std::string& case_id,
                                    std::chrono::milliseconds limit = kPartyRefreshLimit, SlotWait wait = {});

}  // namespace sidecar
