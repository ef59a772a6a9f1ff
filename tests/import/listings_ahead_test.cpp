// Folder listings read ahead answer as a listing read on the spot: the same
// entries and metadata, links followed or not, whatever the walk asked,
// took or dropped before.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "sidecar/folder_listing.h"
#include "sidecar/listings_ahead.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct Seen {
  std::vector<std::string> names;
  std::vector<bool> regular;
  std::vector<long long> own_size;  // -1: no own metadata
  bool complete = false;
  bool operator==(const Seen&) const = default;
};

Seen seen(const sidecar::FolderListing& l) {
  Seen s;
  s.complete = l.complete();
  for (const auto& e : l.entries()) {
    s.names.push_back(e.name);
    s.regular.push_back(l.is_regular_file(e.name));
    struct stat st {};
    s.own_size.push_back(e.type == DT_DIR ? -2 : l.own_metadata(e.name, st) ? st.st_size : -1);
  }
  return s;
}

// A folder of each kind of entry: files, a subfolder, links to a file, to
// a folder and to nothing.
void fill(const fs::path& dir) {
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "a.pdf") << "12345";
  std::ofstream(dir / "b.txt") << "1";
  fs::create_symlink("a.pdf", dir / "to_a.pdf");
  fs::create_symlink("sub", dir / "to_sub");
  fs::create_symlink("nowhere", dir / "dangling.pdf");
}

TEST(FolderListing, ReadWholeAnswersAsReadOnTheSpot) {
  testsupport::TempDir t;
  fill(t / "f");
  for (const fs::path& dir : {t / "f", t / "f" / "sub", t / "missing"}) {
    const sidecar::FolderListing lazy(dir), whole(dir, true);
    EXPECT_EQ(seen(whole), seen(lazy)) << dir;
  }
  const Seen s = seen(sidecar::FolderListing(t / "f", true));
  EXPECT_EQ(s.names, (std::vector<std::string>{"a.pdf", "b.txt", "dangling.pdf", "sub", "to_a.pdf", "to_sub"}));
  EXPECT_EQ(s.regular, (std::vector<bool>{true, true, false, false, true, false}));
  EXPECT_EQ(s.own_size[0], 5);
}

// Steps of a walk: ask for folders, take one, drop the rest; every take
// answers the folder as it is.
TEST(ListingsAhead, EveryTakeAnswersTheFolderWhateverCameBefore) {
  testsupport::TempDir t;
  std::vector<std::string> dirs;
  for (int i = 0; i < 80; ++i) {  // more than are held ahead
    const fs::path d = t / ("d" + std::to_string(i));
    fill(d);
    std::ofstream(d / ("only_" + std::to_string(i))) << i;
    dirs.push_back(d.native());
  }
  const std::string missing = (t / "missing").native();
  struct Case {
    const char* name;
    std::vector<std::string> asked;
    std::vector<std::string> forgotten;  // before the takes
    std::vector<std::string> again;      // asked once more, after the drop
    std::vector<std::string> taken;
  };
  const std::vector<Case> cases = {
      {"taken in the order asked", {dirs[0], dirs[1], dirs[2]}, {}, {}, {dirs[0], dirs[1], dirs[2]}},
      {"taken out of order", {dirs[0], dirs[1], dirs[2]}, {}, {}, {dirs[2], dirs[0]}},
      {"never asked", {}, {}, {}, {dirs[3]}},
      {"asked beyond the bound", dirs, {}, {}, {dirs[70], dirs[79], dirs[0]}},
      {"dropped, then taken", {dirs[4], dirs[5]}, {dirs[4], dirs[5]}, {}, {dirs[5], dirs[4]}},
      {"dropped, asked again, then taken",
       {dirs[7], dirs[8]},
       {dirs[7], dirs[8]},
       {dirs[8], dirs[7]},
       {dirs[7], dirs[8]}},
      {"asked twice", {dirs[6], dirs[6]}, {}, {}, {dirs[6], dirs[6]}},
      {"a folder that is not there", {missing}, {}, {}, {missing}},
  };
  for (const auto& c : cases) {
    sidecar::ListingsAhead ahead;
    ahead.ask(c.asked);
    ahead.forget(c.forgotten);
    ahead.ask(c.again);
    for (const auto& d : c.taken) {
      const auto listing = ahead.take(d);
      ASSERT_NE(listing, nullptr) << c.name;
      EXPECT_EQ(seen(*listing), seen(sidecar::FolderListing(d))) << c.name << ": " << d;
    }
    ahead.forget(c.asked);
  }
}

}  // namespace
