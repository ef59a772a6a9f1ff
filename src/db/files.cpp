/*
 * Identifies files by content or by metadata, recognises cloud files whose content is absent, and
 * copies bytes. Content digests read the file to its end, while the metadata print needs only
 * lstat, so it also works for a file that must not be opened. Descriptors are held by Fd and reads
 * go through read_some, which keeps early returns free of cleanup code.
 */
#include "db/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "util/crypto.h"
#include "util/text.h"

namespace db {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Closes a descriptor on scope exit.
struct Fd {
  // Negative when open failed, and then nothing is closed. Each descriptor needs a single owner: a
  // copy of this struct would close the same number a second time.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads up to `size` bytes, retrying on EINTR. -1 on error.
ssize_t read_some(int fd, char* buf, std::size_t size) {
  while (true) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// write may take only part of the buffer. If 40000 of 65536 bytes go out, the pointer moves on by
// 40000 and the loop continues with the remaining 25536.
bool write_all(int fd, const char* buf, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, buf, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    buf += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Must be called straight after the failing call, before anything else can change errno. In a
// return statement it runs before the Fd destructors close their files.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

}  // namespace

std::optional<std::string> sha256_file_hex(const fs::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::nullopt;
  util::Sha256 h;
  // One buffer a thread: a fresh one per file costs more than hashing a
  // small file (an allocation and its page faults). Not cleared: only what
  // is read is used.
  thread_local const std::unique_ptr<char[]> buf(new char[kChunk]);
  while (true) {
    ssize_t n = read_some(f.fd, buf.get(), kChunk);
    if (n < 0) return std::nullopt;
    // End of file. An empty file arrives here at once and still gets a digest, that of zero bytes.
    if (n == 0) break;
    h.update(std::string_view(buf.get(), static_cast<std::size_t>(n)));
  }
  return h.hex();
}

std::optional<std::string> sha256_file_quick(const fs::path& path) { return sha256_file_hex(path); }

std::string sha256_text_hex(std::string_view text) { return util::sha256_hex(text); }

std::string meta_fingerprint_for_path(const fs::path& path) {
  std::uint64_t size = 0;
  unsigned __int128 nanos = 0;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    size = static_cast<std::uint64_t>(st.st_size);
    // A time before 1970 is treated as 0, since the count is unsigned.
    if (st.st_mtim.tv_sec >= 0)
      nanos = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u + st.st_mtim.tv_nsec;
  }
  std::string digits;
  // std::to_string does not take a 128-bit number, so the digits are made by hand from the last to
  // the first: 120 gives "0", "20", "120". The do loop runs once even for 0 and yields "0".
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(nanos % 10)));
    nanos /= 10;
  } while (nanos != 0);
  std::string text = util::from_utf8_lossy(path.native()) + "|" + std::to_string(size) + "|" + digits;
  // 5 characters of prefix and 59 of digest make 64, the length of a full SHA-256 in hex, while
  // the prefix keeps the two kinds apart.
  return "meta_" + util::sha256_hex(text).substr(0, 59);
}

std::optional<std::string> unwrap_icloud_stub_filename(std::string_view name) {
  constexpr std::string_view kSuffix = ".icloud";
  // The length test also keeps the subtractions below from wrapping. ".brief.pdf.icloud" has 17
  // characters, so 17 - 1 - 7 = 9 are kept: "brief.pdf".
  if (name.size() <= 8 || name[0] != '.' || name[1] == '.') return std::nullopt;
  if (util::ascii_lower(name.substr(name.size() - kSuffix.size())) != kSuffix) return std::nullopt;
  return std::string(name.substr(1, name.size() - 1 - kSuffix.size()));
}

bool is_cloud_placeholder_path(const fs::path& path) {
  const std::string name = path.filename().native();
  const bool name_is_text = util::is_valid_utf8(name);
  if (name_is_text && unwrap_icloud_stub_filename(name)) return true;
  struct stat st {};
  // When the path itself is missing, its stub is looked for in the same folder: for "a/x.pdf" that
  // is "a/.x.pdf.icloud". A name that is not valid UTF-8 skips both stub tests.
  if (::lstat(path.c_str(), &st) != 0) {
    if (!path.has_parent_path() || name.empty() || !name_is_text) return false;
    struct stat stub {};
    return ::lstat((path.parent_path() / ("." + name + ".icloud")).c_str(), &stub) == 0;
  }
  // No dataless flag on Linux; a sparse file of a page or more with no blocks
  // is what a cloud drive's placeholder looks like here.
  return st.st_size >= 4096 && st.st_blocks == 0;
}

std::expected<std::uint64_t, std::error_code> safe_copy_file_bytes(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec)) {
    auto size = fs::file_size(to, ec);
    if (!ec) return size;
  }
  Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return std::unexpected(last_error());
  // O_TRUNC drops whatever the first attempt may have left, so the stream starts from nothing and
  // the total counts its own bytes alone.
  Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (out.fd < 0) return std::unexpected(last_error());
  std::vector<char> buf(kChunk);
  std::uint64_t total = 0;
  while (true) {
    ssize_t n = read_some(in.fd, buf.data(), buf.size());
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) break;
    if (!write_all(out.fd, buf.data(), static_cast<std::size_t>(n))) return std::unexpected(last_error());
    total += static_cast<std::uint64_t>(n);
  }
  return total;
}

}  // namespace db
