/*
 * Turns the bytes of a compound file into named streams. Opening builds the tables in a fixed
 * order: the sector numbers of the allocation table first, then the table itself, and only then
 * the directory, the mini table and the mini stream, because those three are read by following
 * chains through that table. A later read looks a name up in the directory and follows its chain
 * through one of the two tables, chosen by the stream's size. Failures come back as error strings.
 */
#include "native_doc/compound_file.h"

#include "util/text.h"

namespace native_doc {

namespace {

constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFreeSector = 0xFFFFFFFF;
constexpr std::uint32_t kMiniSectorSize = 64;

// Little-endian, built byte by byte so neither alignment nor host order matters. Reading past the
// end gives the free marker, which the callers below reject as a sector number.
std::uint32_t u32(std::string_view b, std::size_t off) {
  if (off + 4 > b.size()) return kFreeSector;
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[off])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[off + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[off + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[off + 3])) << 24;
}

// Past the end this gives 0: an invalid sector shift, or an empty name.
std::uint16_t u16(std::string_view b, std::size_t off) {
  if (off + 2 > b.size()) return 0;
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[off]) |
                                    static_cast<unsigned char>(b[off + 1]) << 8);
}

}  // namespace

// The header fills the place of one sector, so sector 2 of 512 bytes starts at (2 + 1) * 512 =
// 1536. The 64-bit product keeps a huge id from wrapping back into the file.
std::string_view CompoundFile::sector(std::uint32_t id) const {
  std::uint64_t off = (std::uint64_t{id} + 1) * sector_size_;
  if (off >= bytes_->size()) return {};
  // The last sector of a file may be cut short; what is there is read.
  return std::string_view(*bytes_).substr(off, sector_size_);
}

std::expected<CompoundFile, std::string> CompoundFile::open(std::shared_ptr<const std::string> bytes) {
  CompoundFile cf;
  cf.bytes_ = std::move(bytes);
  std::string_view b(*cf.bytes_);
  if (b.size() < 512 || !b.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"))
    return std::unexpected("复合文档头损坏");
  std::uint16_t shift = u16(b, 0x1E);
  if (shift != 9 && shift != 12) return std::unexpected("复合文档扇区大小无效");
  cf.sector_size_ = 1u << shift;
  cf.mini_cutoff_ = u32(b, 0x38);
  // The extra one covers a last sector that is cut short.
  const std::uint64_t max_sectors = b.size() / cf.sector_size_ + 1;
  // Sector numbers of the allocation table: 109 in the header, then a chain.
  std::vector<std::uint32_t> fat_sectors;
  for (std::size_t i = 0; i < 109; ++i) {
    std::uint32_t s = u32(b, 0x4C + 4 * i);
    // Values from 0xFFFFFFFA up are markers such as free or end of chain, not sectors to load.
    if (s < kEndOfChain - 4) fat_sectors.push_back(s);
  }
  std::uint32_t difat = u32(b, 0x44);
  for (std::uint64_t steps = 0; difat < kEndOfChain - 4; ++steps) {
    if (steps > max_sectors) return std::unexpected("复合文档分配表成环");
    std::string_view s = cf.sector(difat);
    // A short sector is refused because its last four bytes hold the link to the next one.
    if (s.size() < cf.sector_size_) return std::unexpected("复合文档分配表越界");
    // With 512-byte sectors this takes 127 numbers; the 128th slot is the link.
    for (std::size_t i = 0; i + 1 < cf.sector_size_ / 4; ++i) {
      std::uint32_t v = u32(s, 4 * i);
      if (v < kEndOfChain - 4) fat_sectors.push_back(v);
    }
    difat = u32(s, cf.sector_size_ - 4);
  }
  // Each table sector occupies a sector of the file, so a longer list must repeat some. Stopping
  // here also bounds the memory fat_ takes.
  if (fat_sectors.size() > max_sectors) return std::unexpected("复合文档分配表过大");
  for (std::uint32_t s : fat_sectors) {
    std::string_view sec = cf.sector(s);
    // fat_[n] names the sector after n, so the sectors have to be appended in the order listed.
    for (std::size_t i = 0; i + 4 <= sec.size(); i += 4) cf.fat_.push_back(u32(sec, i));
  }
  // No length is passed for the directory, so it is read until its chain ends.
  auto dir = cf.read_chain(u32(b, 0x30), UINT64_MAX, false);
  if (!dir) return std::unexpected(dir.error());
  for (std::size_t off = 0; off + 128 <= dir->size(); off += 128) {
    std::string_view e = std::string_view(*dir).substr(off, 128);
    Entry entry;
    // The length counts bytes and includes the two-byte terminator: "Book" is stored as 10,
    // leaving 8 bytes or four UTF-16 units.
    std::size_t name_bytes = std::min<std::size_t>(u16(e, 0x40), 64);
    std::string raw(e.substr(0, name_bytes >= 2 ? name_bytes - 2 : 0));
    for (std::size_t i = 0; i + 1 < raw.size(); i += 2) util::append_utf8(entry.name, u16(raw, i));
    entry.type = static_cast<std::uint8_t>(e[0x42]);
    entry.start = u32(e, 0x74);
    entry.size = u32(e, 0x78);  // the high half is unreliable in version 3 files
    if (u16(b, 0x1A) == 4) entry.size |= std::uint64_t{u32(e, 0x7C)} << 32;
    cf.entries_.push_back(std::move(entry));
  }
  // The first entry has to be the root (type 5), since its chain holds the mini stream.
  if (cf.entries_.empty() || cf.entries_[0].type != 5) return std::unexpected("复合文档缺少根目录");
  auto mini_fat = cf.read_chain(u32(b, 0x3C), UINT64_MAX, false);
  // A failure here or in the mini stream does not stop the opening: large streams stay readable,
  // and reading a non-empty small one reports the error.
  if (mini_fat) {
    for (std::size_t i = 0; i + 4 <= mini_fat->size(); i += 4) cf.mini_fat_.push_back(u32(*mini_fat, i));
  }
  auto mini = cf.read_chain(cf.entries_[0].start, cf.entries_[0].size, false);
  if (mini) cf.mini_stream_ = std::move(*mini);
  return cf;
}

std::expected<std::string, std::string> CompoundFile::read_chain(std::uint32_t start, std::uint64_t size,
                                                                 bool mini) const {
  const auto& table = mini ? mini_fat_ : fat_;
  const std::uint32_t unit = mini ? kMiniSectorSize : sector_size_;
  // A chain visits each sector at most once: more steps than sectors is a loop.
  const std::uint64_t max_steps = (mini ? mini_stream_.size() : bytes_->size()) / unit + 1;
  std::string out;
  std::uint32_t cur = start;
  for (std::uint64_t steps = 0; cur != kEndOfChain && out.size() < size; ++steps) {
    // This also catches the free marker, which lies beyond the table.
    if (cur >= table.size() || steps > max_steps) return std::unexpected("复合文档扇区链损坏");
    if (mini) {
      std::uint64_t off = std::uint64_t{cur} * unit;
      if (off + unit > mini_stream_.size()) return std::unexpected("复合文档小扇区越界");
      out.append(mini_stream_, off, unit);
    } else {
      std::string_view s = sector(cur);
      if (s.empty()) return std::unexpected("复合文档扇区越界");
      out.append(s);
    }
    cur = table[cur];
  }
  if (size != UINT64_MAX) {
    // Whole sectors were appended, so the tail is cut: a 100-byte stream in two 64-byte mini
    // sectors gathers 128 bytes and drops 28.
    if (out.size() < size) return std::unexpected("复合文档数据流被截断");
    out.resize(size);
  }
  return out;
}

// Skips the root and everything but streams (type 2). Storages are not told apart, so the first
// match in directory order wins.
const CompoundFile::Entry* CompoundFile::find(std::string_view name) const {
  std::string want = util::ascii_lower(name);
  for (std::size_t i = 1; i < entries_.size(); ++i)
    if (entries_[i].type == 2 && util::ascii_lower(entries_[i].name) == want) return &entries_[i];
  return nullptr;
}

bool CompoundFile::has_stream(std::string_view name) const { return find(name) != nullptr; }

std::expected<std::string, std::string> CompoundFile::read_stream(std::string_view name) const {
  const Entry* e = find(name);
  if (e == nullptr) return std::unexpected("复合文档缺少数据流 " + std::string(name));
  if (e->size > bytes_->size()) return std::unexpected("复合文档数据流长度无效");
  // Streams below the cutoff live in the mini stream; with a cutoff of 4096, one of 4095 bytes
  // does and one of 4096 does not.
  return read_chain(e->start, e->size, e->size < mini_cutoff_);
}

}  // namespace native_doc
