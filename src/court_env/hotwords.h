// A case's hot-words for live speech recognition: the stored custom list,
// the automatic list the engine extracts and the two combined.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "util/json.h"

namespace court_env {

struct CaseHotwordsSummary {
  std::vector<std::string> custom_hotwords;
  std::vector<std::string> auto_hotwords;
  std::vector<std::string> all_hotwords;
};

// The three keys in their order.
util::OrderedJson to_json(const CaseHotwordsSummary& s);

// The engine's output past this many bytes is not read.
inline constexpr std::size_t kHotwordsOutputLimit = std::size_t{4} << 20;

// Runs `core/legal_docx.py --extract-hotwords --db-path DB --case-id C` by
// path and reads its three lists. Never fails: a missing script, a failed
// start or run, an over-long output or output without the three lists gives
// the stored custom list, no automatic words, and the custom list again.
CaseHotwordsSummary extract_case_hotwords_via_python(state::AppState& app, const std::filesystem::path& db_path,
                                                     const std::string& case_id);

// Offers the list to a running live session as a hot-word packet; nothing
// without a session or when the session lock is broken.
void push_hotwords_to_live_session(state::AppState& app, const std::vector<std::string>& words);

}  // namespace court_env
