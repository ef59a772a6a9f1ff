// Making a cloud-drive placeholder available on the local disk before it is
// imported, and unpacking an evidence archive through the engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "state/jobs.h"

namespace sidecar {

enum class HydrateResult { Cancelled, Unavailable, Available };

// Answers Available at once for a regular local file that is no cloud
// placeholder. Otherwise asks the system's cloud tool to download the file
// (when /usr/bin/brctl exists; not on Linux), reads the file through on a
// watcher thread while counting bytes, and polls every 350 ms: Available
// once the path is a regular non-placeholder file read to its end;
// Cancelled within one poll of the job's cancel flag; at `inactivity_limit`
// without progress (no new bytes read and no growth of the allocated
// size), Available when a regular non-placeholder file is there by then,
// else Unavailable. The watcher ends on its own within one read or 250 ms.
HydrateResult hydrate_cloud_file_with_timeout(const std::filesystem::path& path,
                                              const std::shared_ptr<state::JobControl>& control,
                                              std::chrono::milliseconds inactivity_limit);

// One file the engine unpacked from an archive.
struct UnpackedFile {
  std::filesystem::path path;
  std::string file_name;
  std::uint64_t size_bytes = 0;
  std::string sha256;  // lower case
  std::string zip_source;
};

// Runs `<python> -m core.cli --db <db> --vault-root <root> unpack-zip
// --zip-path <archive> --staging-dir <staging>` (PYTHONPATH = the data root)
// and answers the files it reports; entries without a path or a name are
// dropped. Every failure (no interpreter, engine error, output that is not
// the expected JSON) answers an empty list. The engine writes nothing
// outside the staging folder and no links. `size_limit`, when given, tells
// whether the engine stopped unpacking at its bound on the unpacked bytes;
// `write_failure`, when given, receives the engine's message when it stopped
// because the staging folder refused a write (a full disk), else stays empty.
std::vector<UnpackedFile> unpack_zip_via_python(const std::filesystem::path& archive,
                                                const std::filesystem::path& staging,
                                                const std::filesystem::path& python,
                                                const std::filesystem::path& vault_root,
                                                const std::filesystem::path& db_path,
                                                bool* size_limit = nullptr, std::string* write_failure = nullptr);

// The engine's exit status when a write it made was refused (its message, on
// standard error, names the place).
inline constexpr int kEngineWriteFailed = 8;

// The staging folder of a case's archives: <root>/out/vault/zip_staging/<case>.
std::filesystem::path zip_staging_folder(const std::filesystem::path& vault_root, const std::string& case_id);

}  // namespace sidecar
