#include <gtest/gtest.h>

#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <string>

#include "util/paged_buffer.h"

namespace {

// Bytes that tell their own offset, so a page lost or moved in growth shows.
char byte_at(std::size_t i) { return static_cast<char>((i * 131 + i / 4093) & 0xff); }

void fill(util::PagedBuffer& b, std::size_t n, std::size_t step) {
  std::string chunk;
  for (std::size_t at = b.size(); at < n; at += chunk.size()) {
    chunk.clear();
    for (std::size_t i = at; i < std::min(n, at + step); ++i) chunk.push_back(byte_at(i));
    b.append(chunk.data(), chunk.size());
  }
}

bool holds_pattern(const util::PagedBuffer& b, std::size_t n) {
  if (b.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (b.data()[i] != byte_at(i)) return false;
  return true;
}

// Growth past the page and huge-page sizes keeps every byte, in small and
// large appends alike; copies are independent, moves leave the source empty.
TEST(PagedBuffer, GrowthCopyAndMoveKeepEveryByte) {
  const std::size_t n = (5u << 20) + 12345;  // past two huge pages
  for (std::size_t step : {std::size_t{7}, std::size_t{4096}, std::size_t{3u << 20}}) {
    util::PagedBuffer b;
    fill(b, n, step);
    ASSERT_TRUE(holds_pattern(b, n)) << step;
    util::PagedBuffer copy = b;
    b.data()[0] = static_cast<char>(b.data()[0] + 1);
    EXPECT_TRUE(holds_pattern(copy, n)) << step;
    util::PagedBuffer moved = std::move(copy);
    EXPECT_TRUE(copy.empty());
    EXPECT_TRUE(holds_pattern(moved, n)) << step;
  }
}

TEST(PagedBuffer, ShrinkKeepsThePrefixAndGrowsAgain) {
  util::PagedBuffer b;
  fill(b, 100'000, 1000);
  b.shrink(10);
  EXPECT_TRUE(holds_pattern(b, 10));
  b.shrink(20);  // never grows
  EXPECT_EQ(b.size(), 10u);
  fill(b, 200'000, 999);
  EXPECT_TRUE(holds_pattern(b, 200'000));

  util::PagedArray<std::uint64_t> a;
  for (std::uint64_t i = 0; i < 1'000'000; ++i) a.push_back(i * i);
  a.shrink(3);
  a.push_back(42);
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[2], 4u);
  EXPECT_EQ(a.back(), 42u);
}

#if defined(__SANITIZE_ADDRESS__)
// The bytes past the end stay poisoned through growth and shrinking, so
// AddressSanitizer sees an overrun of the buffer as it sees one of the heap.
TEST(PagedBuffer, BytesPastTheEndArePoisonedUnderAddressSanitizer) {
  util::PagedBuffer b;
  for (std::size_t n : {std::size_t{5}, std::size_t{5000}, std::size_t{3u << 20}}) {
    fill(b, n, 999);
    EXPECT_EQ(__asan_region_is_poisoned(b.data(), b.size()), nullptr) << n;
    EXPECT_TRUE(__asan_address_is_poisoned(b.data() + b.size())) << n;
  }
  b.shrink(100);
  EXPECT_FALSE(__asan_address_is_poisoned(b.data() + 99));
  EXPECT_TRUE(__asan_address_is_poisoned(b.data() + 100));
}
#endif

}  // namespace
