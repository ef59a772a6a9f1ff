// Read-only access to the parts of a ZIP container held in memory (xlsx,
// xlsm, xlsb, ods), through libarchive. Every read is bounded: a part is
// never inflated past the limit its caller gives.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace native_doc {

// Entries a container may hold.
inline constexpr std::size_t kMaxZipEntries = 100'000;

// Why an entry could not be read.
struct ZipError {
  std::string message;
  bool too_large = false;  // the entry inflates (or says it inflates) past the caller's limit
};

class ZipArchive {
 public:
  // Lists the entries of a ZIP file's bytes (kept by the archive). Fails
  // with a short message when the bytes are no readable ZIP container.
  static std::expected<ZipArchive, std::string> open(std::shared_ptr<const std::string> bytes);

  // The stored name of an entry: an exact match, else one that differs only
  // in ASCII letter case; empty when there is none.
  std::string find(std::string_view name) const;
  bool has(std::string_view name) const { return !find(name).empty(); }

  // The whole inflated entry. Fails when it is missing, damaged, encrypted or
  // larger than `limit` bytes: at once when the container records a larger
  // size, else as soon as inflating passes the limit.
  std::expected<std::string, ZipError> read(std::string_view name, std::uint64_t limit) const;

  // Passes the inflated entry to `sink` chunk by chunk; `sink` returns false
  // to stop early (then the call succeeds). Fails as `read` does.
  std::expected<void, ZipError> stream(std::string_view name, std::uint64_t limit,
                                       const std::function<bool(std::string_view)>& sink) const;

 private:
  std::shared_ptr<const std::string> bytes_;
  std::vector<std::string> names_;
};

// Resolves a relationship target against the folder of the part that names
// it ("xl/" + "worksheets/sheet1.xml"); "/x" is taken from the root and ".."
// climbs one folder.
std::string resolve_part(std::string_view base_dir, std::string_view target);

}  // namespace native_doc
