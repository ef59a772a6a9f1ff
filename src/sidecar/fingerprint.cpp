/*
 * Computes file digests and remembers them by path, size and modification time, so that an
 * unchanged file need not be read again. The lock is taken once for the lookup and again for the
 * store, with the hashing between them unlocked. Two threads may therefore hash the same new file
 * at the same time; both get a digest and the later store replaces the earlier.
 */
#include "sidecar/fingerprint.h"

#include <sys/stat.h>

#include <mutex>
#include <tuple>
#include <unordered_map>

#include "db/files.h"

namespace sidecar {

namespace {

using Key = std::tuple<std::string, std::uint64_t, unsigned __int128>;

struct KeyHash {
  std::size_t operator()(const Key& k) const noexcept {
    const auto& [path, size, nanos] = k;
    std::size_t h = std::hash<std::string>{}(path);
    // The 128-bit time is mixed in as two 64-bit halves, so both count towards the hash.
    for (std::uint64_t v : {size, static_cast<std::uint64_t>(nanos), static_cast<std::uint64_t>(nanos >> 64)})
      h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
  }
};

constexpr std::size_t kMaxEntriesBeforeClear = 8000;

// Hashed, so that the lock is held for a short lookup: the scan hashes on
// several threads at once.
struct StatHashCache {
  std::mutex mutex;
  std::unordered_map<Key, std::string, KeyHash> entries;
};

StatHashCache& cache() {
  // Built on first use, which the language makes safe between threads, and shared by the whole
  // process.
  static StatHashCache c;
  return c;
}

}  // namespace

std::optional<std::string> sha256_file_lower(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return sha256_file_lower(path, st);
}

std::optional<std::string> sha256_file_lower(const std::filesystem::path& path, const struct stat& st) {
  // Zero doubles as "no usable time", so a file dated exactly at the epoch is not cached either. A
  // time of 1 s and 5 ns becomes 1000000005.
  unsigned __int128 nanos = 0;
  if (st.st_mtim.tv_sec >= 0)
    nanos = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
            static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  Key key{path.native(), static_cast<std::uint64_t>(st.st_size), nanos};
  auto& c = cache();
  if (nanos != 0) {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (auto it = c.entries.find(key); it != c.entries.end()) return it->second;
  }
  auto digest = db::sha256_file_hex(path);
  // Failures are not remembered, so the next call tries the file again.
  if (!digest) return std::nullopt;
  if (nanos != 0) {
    std::lock_guard<std::mutex> lock(c.mutex);
    // With 8000 entries one more is added, making 8001; the next store empties the map and leaves
    // one. Callers hold copies of the digests, so clearing cannot invalidate them.
    if (c.entries.size() > kMaxEntriesBeforeClear) c.entries.clear();
    c.entries.insert_or_assign(std::move(key), *digest);
  }
  return digest;
}

std::size_t stat_hash_cache_size() {
  auto& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.entries.size();
}

}  // namespace sidecar
