// A growable block of bytes in pages of its own, for tables that may reach
// many megabytes. It grows without copying (the pages move, not their
// bytes), so filling it touches each page once, and once large it asks the
// kernel for huge pages: far fewer page faults than the same bytes spread
// over many heap blocks. Growth that fails throws std::bad_alloc, as the
// standard containers do. Under AddressSanitizer the bytes past size() are
// poisoned, so reading or writing there is reported as on the heap.
#pragma once

#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

namespace util {

class PagedBuffer {
 public:
  PagedBuffer() noexcept = default;
  PagedBuffer(const PagedBuffer& other);
  PagedBuffer(PagedBuffer&& other) noexcept { swap(other); }
  PagedBuffer& operator=(PagedBuffer other) noexcept {
    swap(other);
    return *this;
  }
  ~PagedBuffer();

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const char* data() const noexcept { return data_; }
  char* data() noexcept { return data_; }

  // Appends `n` bytes and answers where they start (their content is unset).
  char* extend(std::size_t n) {
    if (capacity_ - size_ < n) grow(n);
    char* at = data_ + size_;
    ASAN_UNPOISON_MEMORY_REGION(at, n);
    size_ += n;
    return at;
  }
  void append(const void* bytes, std::size_t n) {
    if (n > 0) std::memcpy(extend(n), bytes, n);
  }
  // Keeps the first `n` bytes (n at most size()).
  void shrink(std::size_t n) noexcept {
    if (n >= size_) return;
    ASAN_POISON_MEMORY_REGION(data_ + n, size_ - n);
    size_ = n;
  }

  void swap(PagedBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  void grow(std::size_t more);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The same for an array of plain values.
template <class T>
class PagedArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  std::size_t size() const noexcept { return bytes_.size() / sizeof(T); }
  bool empty() const noexcept { return bytes_.empty(); }
  const T& operator[](std::size_t i) const noexcept { return data()[i]; }
  T& operator[](std::size_t i) noexcept { return data()[i]; }
  const T& back() const noexcept { return data()[size() - 1]; }
  void push_back(const T& v) { std::memcpy(bytes_.extend(sizeof(T)), &v, sizeof(T)); }
  void shrink(std::size_t n) noexcept { bytes_.shrink(n * sizeof(T)); }

 private:
  const T* data() const noexcept { return reinterpret_cast<const T*>(bytes_.data()); }
  T* data() noexcept { return reinterpret_cast<T*>(bytes_.data()); }

  PagedBuffer bytes_;
};

}  // namespace util
