// Where a case folder lies with respect to removable disks and network
// shares: reachability without waking an absent volume, and the mount table.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "db/case_folders.h"
#include "util/text.h"

namespace db {
namespace fs = std::filesystem;

namespace {

// Turns "My\040Disk" into "My Disk": the digits add up to 0, 4, then 4 * 8 + 0 = 32, the blank. A
// backslash without three octal digits after it is copied as it stands.
std::string unescape_mountinfo(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Blanks and the like in mount points are written as \ooo (octal).
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      bool octal = true;
      for (std::size_t k = 1; k <= 3; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '7') octal = false;
        else v = v * 8 + (c - '0');
      }
      if (octal) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

struct MountEntry {
  fs::path point;
  std::string fstype;
};

std::vector<MountEntry> parse_mounts(std::string_view mountinfo) {
  std::vector<MountEntry> out;
  std::size_t start = 0;
  while (start < mountinfo.size()) {
    std::size_t end = mountinfo.find('\n', start);
    if (end == std::string_view::npos) end = mountinfo.size();
    const std::string line(mountinfo.substr(start, end - start));
    start = end + 1;
    std::vector<std::string> fields;
    std::size_t pos = 0;
    while (pos <= line.size()) {
      std::size_t sp = line.find(' ', pos);
      fields.push_back(line.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos));
      if (sp == std::string::npos) break;
      pos = sp + 1;
    }
    // The number of fields before the "-" varies, so the type is found from the dash and not by a
    // fixed index. "36 35 8:1 / /mnt/usb rw shared:1 - ext4 /dev/sdb1 rw" gives /mnt/usb and ext4.
    // Lines without these parts are skipped.
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || dash + 1 == fields.end()) continue;
    out.push_back({comparable_path(fs::path(unescape_mountinfo(fields[4]))), *(dash + 1)});
  }
  return out;
}

// A file that cannot be opened gives an empty text, hence no mounts, and a path below a volume
// root then counts as NotMounted.
std::string read_mountinfo() {
  std::ifstream in("/proc/self/mountinfo");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::array<fs::path, 3> kVolumeRoots = {"/run/media", "/media", "/mnt"};

// The root itself does not count: /mnt gives nothing, /mnt/usb gives /mnt.
std::optional<fs::path> volume_root_of(const fs::path& p) {
  for (const auto& r : kVolumeRoots)
    if (path_lies_within(p, r) && p != r) return r;
  return std::nullopt;
}

}  // namespace

bool is_dir_safely_online(const fs::path& path) {
  std::string text = util::trim(util::from_utf8_lossy(path.native()));
  if (text.empty()) return false;
  constexpr std::string_view kVolumes = "/Volumes/";
  if (text.starts_with(kVolumes)) {
    std::string rest = text.substr(kVolumes.size());
    std::string volume = rest.substr(0, rest.find('/'));
    if (volume.empty()) return false;
    struct stat st {};
    // lstat looks at the entry itself and does not follow it if it is a link.
    if (::lstat((std::string(kVolumes) + volume).c_str(), &st) != 0) return false;
  } else if (removable_volume_state(fs::path(text), read_mountinfo()) == VolumeState::NotMounted) {
    return false;
  }
  std::error_code ec;
  // Looked up only after the volume tests have passed, since this call does touch the folder. An
  // error counts as not online.
  return fs::is_directory(path, ec);
}

VolumeState removable_volume_state(const fs::path& path, std::string_view mountinfo) {
  const fs::path p = comparable_path(path);
  const auto root = volume_root_of(p);
  if (!root) return VolumeState::NotOnVolumeRoot;
  const auto mounts = parse_mounts(mountinfo);
  auto is_listed_mount = [&](const fs::path& a) {
    return std::any_of(mounts.begin(), mounts.end(), [&](const MountEntry& m) { return m.point == a; });
  };
  // The volume: the first folder below the root, going down towards the
  // path, that something is mounted on.
  fs::path at = *root;
  // Skips the root's own components. For /run/media/u/USB/case these are "/", "run" and "media",
  // so the loop tries /run/media/u first and then /run/media/u/USB.
  auto it = p.begin();
  std::advance(it, std::distance(root->begin(), root->end()));
  bool found = false;
  for (; it != p.end() && !found; ++it) {
    at /= *it;
    found = is_listed_mount(at);
  }
  if (!found) return VolumeState::NotMounted;
  // The mount covering the path, the last listed on top: an automount point
  // with nothing mounted over it yet would wake the volume when looked at.
  const MountEntry* covering = nullptr;
  std::size_t depth = 0;
  for (const auto& m : mounts) {
    if (!path_lies_within(p, m.point)) continue;
    const auto d = static_cast<std::size_t>(std::distance(m.point.begin(), m.point.end()));
    // The >= lets a later entry replace an earlier one of equal depth. With autofs and then nfs
    // listed on /mnt/nas, nfs covers the path and the answer is Mounted; with autofs alone it is
    // NotMounted.
    if (covering == nullptr || d >= depth) {
      covering = &m;
      depth = d;
    }
  }
  return covering != nullptr && covering->fstype == "autofs" ? VolumeState::NotMounted : VolumeState::Mounted;
}

bool is_external_or_network_dir_text(std::string_view text) {
  if (text.size() < 2) return false;
  if (text.starts_with("/Volumes/") || text.starts_with("\\\\") || text.starts_with("//")) return true;
  return volume_root_of(comparable_path(fs::path(text))).has_value();
}

}  // namespace db
