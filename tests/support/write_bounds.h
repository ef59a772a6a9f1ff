// Writes that fail as on a full disk, for the tests of how a failed write is
// named: a small tmpfs mounted over a folder, where this process may mount
// (as root), and an interpreter whose processes may write no file past a
// size (RLIMIT_FSIZE; Python then meets EFBIG, its tools SIGXFSZ).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// A tmpfs of `bytes` mounted over a folder for its lifetime.
class SmallFileSystem {
 public:
  // Mounts one at `folder` (made when missing); nullptr when this process
  // may not mount.
  static std::unique_ptr<SmallFileSystem> mount(const std::filesystem::path& folder, std::uint64_t bytes);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

 private:
  explicit SmallFileSystem(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

// An interpreter in `folder` that runs the engine's Python with every file
// it and its children write bounded to `bytes`.
std::string python_with_file_size_bound(const std::filesystem::path& folder, std::uint64_t bytes);

// A way of refusing the engine's writes: a bound on the size of a file (its
// interpreter `python`), and, where this process may mount, a full file
// system (the test mounts a SmallFileSystem where the engine writes).
struct WriteRefusal {
  std::string name;
  std::string python;
  std::string reason;  // the system's text for the refused write
  bool mount;
};

// Both ways, with `bytes` the bound (wrappers go to `folder`); the second
// only where a tmpfs can be mounted (a note says when it cannot).
std::vector<WriteRefusal> write_refusals(const std::filesystem::path& folder, std::uint64_t bytes);

}  // namespace testsupport
