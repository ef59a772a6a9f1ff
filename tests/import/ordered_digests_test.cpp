// Digests computed on worker threads come back in the order asked for, with
// the right content, past the bound on what may wait and below the batch
// that wakes the workers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "sidecar/ordered_digests.h"
#include "support/temp_dir.h"
#include "util/crypto.h"

namespace {

namespace fs = std::filesystem;

struct Taken {
  std::size_t tag;
  std::optional<std::string> digest;
};

TEST(OrderedDigests, HandsBackEveryDigestInTheOrderAskedFor) {
  testsupport::TempDir dir;
  for (const std::size_t count : {3u, 5000u}) {
    std::vector<Taken> taken;
    sidecar::OrderedDigests digests(3, [&](std::size_t tag, std::optional<std::string> d) {
      taken.push_back({tag, std::move(d)});
    });
    for (std::size_t i = 0; i < count; ++i) {
      const fs::path p = dir / ("f" + std::to_string(i));
      if (i % 7 == 3) {  // missing: no digest
        digests.add(i, p);
        continue;
      }
      std::ofstream(p) << "content " << i;
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      digests.add(i, p, i % 2 ? std::optional(st) : std::nullopt);
    }
    digests.drain();
    EXPECT_TRUE(digests.empty());
    ASSERT_EQ(taken.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_EQ(taken[i].tag, i) << count;
      if (i % 7 == 3) EXPECT_FALSE(taken[i].digest) << i;
      else EXPECT_EQ(taken[i].digest, util::sha256_hex("content " + std::to_string(i))) << i;
    }
  }
}

TEST(OrderedDigests, EndsWithDigestsNotTaken) {
  testsupport::TempDir dir;
  const fs::path p = dir.write("f", "x");
  std::size_t taken = 0;
  {
    sidecar::OrderedDigests digests(2, [&](std::size_t, std::optional<std::string>) { ++taken; });
    for (std::size_t i = 0; i < 200; ++i) digests.add(i, p);
  }
  EXPECT_EQ(taken, 0u);
}

}  // namespace
