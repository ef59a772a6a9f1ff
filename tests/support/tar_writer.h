// Test support: writes gzip-compressed tar archives with any entries, hostile
// ones included (names with "..", absolute names, links, FIFOs, set-user-ID).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct TarEntry {
  enum Kind { File, Dir, Symlink, Hardlink, Fifo };
  std::string name;
  Kind kind;
  std::string content;  // a file's bytes
  unsigned mode;
  std::string link;  // a link's target
};

inline TarEntry file(std::string name, std::string content, unsigned mode = 0644) {
  return {std::move(name), TarEntry::File, std::move(content), mode, ""};
}
inline TarEntry dir(std::string name, unsigned mode = 0755) { return {std::move(name), TarEntry::Dir, "", mode, ""}; }
inline TarEntry symlink(std::string name, std::string target) {
  return {std::move(name), TarEntry::Symlink, "", 0777, std::move(target)};
}
inline TarEntry hardlink(std::string name, std::string target) {
  return {std::move(name), TarEntry::Hardlink, "", 0644, std::move(target)};
}
inline TarEntry fifo(std::string name) { return {std::move(name), TarEntry::Fifo, "", 0644, ""}; }

// Writes the archive; throws when libarchive fails.
void write_tar_gz(const std::filesystem::path& out, const std::vector<TarEntry>& entries);

}  // namespace testsupport
