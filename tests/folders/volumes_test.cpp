/*
 * Checks two folder predicates with tables of paths and expected answers. The first table hands
 * db::removable_volume_state a fixed mount text, so its answers do not depend on the disks of the
 * machine that runs the test. The second table needs nothing but the path text. A failing row
 * prints its own path, which is why the tables carry no row names.
 */
#include <gtest/gtest.h>

#include "db/case_folders.h"

namespace {

namespace fs = std::filesystem;

// Lines of /proc/self/mountinfo: a root file system, a USB disk under
// /media, an idle automount point and one with its share mounted over it.
constexpr const char* kMounts =
    "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
    "40 27 8:17 / /media/alice/USB\\040盘 rw,nosuid - vfat /dev/sdb1 rw\n"
    "41 27 0:50 / /mnt/nas rw,relatime - autofs systemd-1 rw\n"
    "42 27 0:51 / /mnt/office rw,relatime - autofs systemd-1 rw\n"
    "43 42 0:52 / /mnt/office rw,relatime - cifs //server/cases rw\n"
    "44 27 0:53 / /run/media/bob/Backup rw - ext4 /dev/sdc1 rw\n";

TEST(Volumes, TheVolumeIsTheFirstMountPointBelowTheRoot) {
  using S = db::VolumeState;
  struct Case { std::string path; S want; };
  // The space in the first path matches the \040 that stands for it in the mount text. /mnt/nas
  // has only an autofs line and counts as not mounted, while /mnt/office also has a cifs line and
  // counts as mounted.
  const Case cases[] = {
      {"/media/alice/USB 盘/案件A", S::Mounted},
      {"/media/alice/USB 盘", S::Mounted},
      {"/media/alice/Other/案件A", S::NotMounted},
      {"/media/alice", S::NotMounted},
      {"/mnt/nas/案件", S::NotMounted},
      {"/mnt/office/案件", S::Mounted},
      {"/mnt/cases/A", S::NotMounted},
      {"/run/media/bob/Backup/x", S::Mounted},
      {"/run/media/bob/Gone/x", S::NotMounted},
      {"/media", S::NotOnVolumeRoot},
      {"/srv/cases/A", S::NotOnVolumeRoot},
      {"/home/alice/案件", S::NotOnVolumeRoot},
  };
  for (const auto& c : cases) EXPECT_EQ(db::removable_volume_state(c.path, kMounts), c.want) << c.path;
  // No mount text is passed here, so the result rests on this path being absent from the machine
  // itself.
  EXPECT_FALSE(db::is_dir_safely_online("/media/tessorin-no-such-disk/案件A"));
}

TEST(Volumes, ExternalOrNetworkByText) {
  struct Case { std::string text; bool external; };
  // /Volumes/ passes with nothing after the slash, but /mnt/ does not.
  const Case cases[] = {
      {"/Volumes/NAS/案件A", true}, {"/Volumes/", true}, {"/Volumes", false},
      {"\\\\server\\share", true}, {"//server/share", true}, {"/", false}, {"", false},
      {"/media/alice/USB/x", true}, {"/run/media/bob/Backup", true}, {"/mnt/nas/案件", true},
      {"/media", false}, {"/mnt/", false}, {"/home/alice/Documents/镜像", false}, {"/srv/mnt/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(db::is_external_or_network_dir_text(c.text), c.external) << c.text;
}

}  // namespace
