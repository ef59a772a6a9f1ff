// The cached content digest of evidence files, used by the candidate scan
// and the batch import, which meet the same files again and again.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace sidecar {

// SHA-256 of the whole file as 64 lowercase hex digits; nothing when its
// metadata cannot be read (links followed), it cannot be opened or a read
// fails. Digests are remembered per (path as given, size, modification time
// in ns); a file whose time is unknown or before the epoch is hashed every
// time and never remembered. The cache lock is never held while reading.
std::optional<std::string> sha256_file_lower(const std::filesystem::path& path);
// The same for a caller that has just read the file's metadata (links
// followed): `meta` stands for that read.
std::optional<std::string> sha256_file_lower(const std::filesystem::path& path, const struct stat& meta);

// The number of remembered digests (at most 8001: a cache holding more than
// 8000 is emptied before the next insert).
std::size_t stat_hash_cache_size();

}  // namespace sidecar
