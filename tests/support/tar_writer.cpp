/*
 * Builds a gzip-compressed tar through libarchive from a list of entries, in the order given. Each
 * entry becomes a header, followed by its bytes when it is a non-empty file; names, link targets
 * and modes pass through unchecked.
 */
#include "support/tar_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

namespace testsupport {

void write_tar_gz(const std::filesystem::path& out, const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, out.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    throw std::runtime_error("cannot write " + out.string());
  }
  for (const auto& t : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, t.name.c_str());
    archive_entry_set_perm(e, t.mode);
    // A fixed time keeps entries independent of when the test runs.
    archive_entry_set_mtime(e, 1700000000, 0);
    switch (t.kind) {
      case TarEntry::File:
        archive_entry_set_filetype(e, AE_IFREG);
        // A tar header states the size ahead of the data, so it must be set before the header is
        // written.
        archive_entry_set_size(e, static_cast<la_int64_t>(t.content.size()));
        break;
      case TarEntry::Dir:
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case TarEntry::Symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, t.link.c_str());
        break;
      case TarEntry::Hardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, t.link.c_str());
        break;
      case TarEntry::Fifo:
        archive_entry_set_filetype(e, AE_IFIFO);
        break;
    }
    // A libarchive warning also counts as failure here; both handles are freed before the throw.
    if (archive_write_header(a, e) != ARCHIVE_OK) {
      archive_entry_free(e);
      archive_write_free(a);
      throw std::runtime_error("cannot write entry " + t.name);
    }
    if (t.kind == TarEntry::File && !t.content.empty()) archive_write_data(a, t.content.data(), t.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace testsupport
