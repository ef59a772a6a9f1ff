// The application's side of archive unpacking: the engine does the work.
#include "proc_util/io.h"
#include "proc_util/python.h"
#include "sidecar/hydrate.h"
#include "util/json.h"
#include "util/text.h"

namespace sidecar {

namespace fs = std::filesystem;

namespace {

// A missing key and a value of another type both give an empty string, so a malformed entry is
// caught by the caller's emptiness test.
std::string text_field(const util::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Checks the sign before the cast, because -5 cast to an unsigned type would become a huge size.
// Negative, fractional, textual and missing values all give 0.
std::uint64_t size_field(const util::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

}  // namespace

fs::path zip_staging_folder(const fs::path& vault_root, const std::string& case_id) {
  return vault_root / "out" / "vault" / "zip_staging" / case_id;
}

std::vector<UnpackedFile> unpack_zip_via_python(const fs::path& archive, const fs::path& staging,
                                                const fs::path& python, const fs::path& vault_root,
                                                const fs::path& db_path, bool* size_limit,
                                                std::string* write_failure) {
  // Both results are reset first, so every early return below leaves them defined. The caller may
  // pass null for either.
  if (size_limit != nullptr) *size_limit = false;
  if (write_failure != nullptr) write_failure->clear();
  auto cmd = proc_util::python_command(python);
  cmd.args = {"-m", "core.cli", "--db", db_path.string(), "--vault-root", vault_root.string(), "unpack-zip",
              "--zip-path", archive.string(), "--staging-dir", staging.string()};
  cmd.env("PYTHONPATH", vault_root.string());
  cmd.dir(vault_root);
  cmd.in = proc_util::Stdio::Null;
  cmd.out = cmd.err = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(cmd);
  if (!child) return {};
  auto output = proc_util::collect(*child, {});
  if (!output) return {};
  // Only the exit code kEngineWriteFailed hands the error output to the caller. Any other failed
  // exit gives just an empty list.
  if (!output->status.success()) {
    if (write_failure != nullptr && output->status.code == kEngineWriteFailed)
      *write_failure = util::trim(util::from_utf8_lossy(output->err));
    return {};
  }
  auto value = util::parse_json_lenient(util::trim(util::from_utf8_lossy(output->out)));
  if (value.is_discarded() || !value.is_object()) return {};
  // Read before the file list is checked, so the flag reaches the caller even when "files" is
  // missing.
  if (auto it = value.find("size_limit_reached"); size_limit != nullptr && it != value.end())
    *size_limit = it->is_boolean() && it->get<bool>();
  auto files = value.find("files");
  if (files == value.end() || !files->is_array()) return {};
  std::vector<UnpackedFile> out;
  for (const auto& f : *files) {
    if (!f.is_object()) continue;
    // The digest is lowercased so that later comparisons do not depend on the letter case the
    // engine printed.
    UnpackedFile u{text_field(f, "path"), text_field(f, "file_name"), size_field(f, "size_bytes"),
                   util::ascii_lower(text_field(f, "sha256")), text_field(f, "zip_source")};
    // Only the path and the name are required. An entry with size 0 or an empty digest is still
    // returned.
    if (u.path.empty() || u.file_name.empty()) continue;
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace sidecar
