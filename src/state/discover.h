// Finding the data root, the engine runtime shipped with the program, the
// vault database and the interpreter, and keeping the runtime's copy in the
// data root up to date. Nothing here fails the start: every step that cannot
// be done falls back to the next choice or is skipped.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace state {

// The engine files whose presence and size decide, with the stamp, whether
// the runtime copy in the data root is current. Most are small entry files
// whose code lives in core's packages: the stamp the build makes
// (src/state/runtime_stamp.cmake) digests every file of core/ and engines/.
inline constexpr std::array<const char*, 12> kRuntimeSentinels{
    "core/schema.sql",        "core/redaction.py",        "core/mcp_server.py",
    "core/query.py",          "core/semantic.py",         "core/chat_agent.py",
    "core/court_live_worker.py", "core/court_phonetics.py", "core/legal_docx.py",
    "core/zip_extract.py",    "engines/vlm-scan-transcription/scripts/runner.py",
    "engines/vlm-scan-transcription/scripts/local_ocr.py",
};

// What discovery looks at besides the environment (`TESSORIN_VAULT_ROOT`,
// `TESSORIN_DB_PATH`, `HOME`, `USERPROFILE`).
struct DiscoveryInputs {
  std::optional<std::filesystem::path> executable;   // the running program, when known
  std::filesystem::path source_dir;                  // the checkout the program was built from
  std::optional<std::filesystem::path> current_dir;  // when known
  // Debian's interpreter, when installed: the one scripts/setup provisions
  // with the engine's python3-* packages.
  std::optional<std::filesystem::path> system_python;

  // The values of this process.
  static DiscoveryInputs from_process();
};

struct DiscoveredPaths {
  std::filesystem::path vault_root;
  std::filesystem::path db_path;
  std::filesystem::path python_path;
};

// The first of <exe dir>/../Resources/runtime, <exe dir>/resources/runtime and
// <exe dir>/runtime that holds core/schema.sql; nothing without one.
std::optional<std::filesystem::path> find_runtime_folder(const std::optional<std::filesystem::path>& executable);

// True when the data root's copy needs no refresh: equal non-empty trimmed
// stamps and every sentinel present in the root with the runtime's size.
bool runtime_copy_is_current(const std::filesystem::path& runtime, const std::filesystem::path& root);

// Replaces `core` and `engines` in the data root with the runtime's when the
// copy is not current. The stamp is removed first and written only after both
// folders were copied completely, so a partial copy is retried next start.
void sync_runtime(const std::filesystem::path& runtime, const std::filesystem::path& root);

// Copies a folder tree: regular files (overwriting, with their permission
// bits) and folders; ".DS_Store" and "__pycache__" at any depth, symbolic
// links and special files are skipped. The error names the failing path and
// the system error; what was copied before it stays.
std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& source,
                                                    const std::filesystem::path& destination);

// Decides the three paths, creating `out/vault` and syncing the runtime when
// the program runs from a runtime folder.
DiscoveredPaths discover_paths(const DiscoveryInputs& inputs);

}  // namespace state
