// Reading streams out of a Compound File Binary container (the OLE2 storage
// that holds an .xls workbook). Every chain walk is bounded by the number of
// sectors the file can hold, so loops and wild sector numbers end in an
// error, never in a hang or an out-of-range read.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace native_doc {

class CompoundFile {
 public:
  // Checks the header and reads the allocation tables and the directory.
  static std::expected<CompoundFile, std::string> open(std::shared_ptr<const std::string> bytes);

  // Whether a stream of that name (ASCII letters compared without case)
  // exists anywhere in the directory.
  bool has_stream(std::string_view name) const;
  // The stream's bytes, cut to its recorded size.
  std::expected<std::string, std::string> read_stream(std::string_view name) const;

 private:
  struct Entry {
    std::string name;  // UTF-8
    std::uint8_t type = 0;
    std::uint32_t start = 0;
    std::uint64_t size = 0;
  };
  std::expected<std::string, std::string> read_chain(std::uint32_t start, std::uint64_t size,
                                                     bool mini) const;
  const Entry* find(std::string_view name) const;
  std::string_view sector(std::uint32_t id) const;

  std::shared_ptr<const std::string> bytes_;
  std::uint32_t sector_size_ = 512;
  std::uint32_t mini_cutoff_ = 4096;
  std::vector<std::uint32_t> fat_, mini_fat_;
  std::vector<Entry> entries_;
  std::string mini_stream_;
};

}  // namespace native_doc
