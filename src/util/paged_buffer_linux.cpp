// PagedBuffer on Linux: anonymous mappings, grown with mremap; from 2 MiB
// on, a mapping is marked for transparent huge pages.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <new>

#include "util/paged_buffer.h"

namespace util {

namespace {

constexpr std::size_t kHugePage = 2u << 20;

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t round_up(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

void advise(char* data, std::size_t capacity) {
  // Only a hint: without huge pages the buffer works the same.
  if (capacity >= kHugePage) (void)::madvise(data, capacity, MADV_HUGEPAGE);
}

}  // namespace

PagedBuffer::PagedBuffer(const PagedBuffer& other) {
  if (other.size_ > 0) append(other.data_, other.size_);
}

PagedBuffer::~PagedBuffer() {
  if (!data_) return;
  ASAN_UNPOISON_MEMORY_REGION(data_, capacity_);  // the addresses may be mapped again
  ::munmap(data_, capacity_);
}

void PagedBuffer::grow(std::size_t more) {
  if (more > SIZE_MAX / 2 - size_) throw std::bad_alloc();
  // Doubling, in whole pages, and whole huge pages once that large.
  std::size_t want = std::max(size_ + more, capacity_ * 2);
  want = round_up(want, want >= kHugePage ? kHugePage : page_size());
  // The poison stays with the addresses, not with the pages mremap moves.
  ASAN_UNPOISON_MEMORY_REGION(data_, capacity_);
  void* p = data_ ? ::mremap(data_, capacity_, want, MREMAP_MAYMOVE)
                  : ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p != MAP_FAILED) {
    data_ = static_cast<char*>(p);
    capacity_ = want;
    advise(data_, capacity_);
  }
  ASAN_POISON_MEMORY_REGION(data_ + size_, capacity_ - size_);
  if (p == MAP_FAILED) throw std::bad_alloc();
}

}  // namespace util
