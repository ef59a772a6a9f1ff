/*
 * Classifies files by the extension of their final name. lower_extension does the shared work, and
 * its result is compared directly with tables of lower-case extensions without a dot. Of these
 * functions, is_supported_evidence_file alone also requires a regular file or a cloud placeholder.
 */
#include "sidecar/evidence_kinds.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "db/files.h"
#include "util/text.h"

namespace sidecar {

namespace fs = std::filesystem;

namespace {

// Holds the 15 media and 11 office extensions below plus seven for PDF and images. An extension
// added to one of those lists alone would be classified but not accepted as evidence.
constexpr std::array<std::string_view, 33> kEvidence = {
    "pdf",  "png",  "jpg",  "jpeg", "webp", "tif",      "tiff", "docx", "xlsx", "xlsm", "xls",
    "csv",  "tsv",  "txt",  "md",   "markdown", "json", "log",  "mp3",  "wav",  "m4a",  "aac",
    "flac", "ogg",  "opus", "amr",  "wma",  "mp4",      "mov",  "mkv",  "avi",  "webm", "m4v"};
constexpr std::array<std::string_view, 15> kMedia = {"mp3", "wav", "m4a", "aac", "ogg", "amr", "wma", "mp4",
                                                     "mov", "mkv", "avi", "m4v", "flac", "opus", "webm"};
constexpr std::array<std::string_view, 11> kOffice = {"md",   "xls",  "csv",  "tsv",  "txt",     "log",
                                                      "docx", "xlsx", "xlsm", "json", "markdown"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, const std::optional<std::string>& ext) {
  return ext && std::find(list.begin(), list.end(), *ext) != list.end();
}

}  // namespace

// "scan.PDF" gives "pdf", "a.tar.gz" gives "gz", ".env" gives nothing, and "notes." gives an empty
// text that matches no table.
std::optional<std::string> lower_extension(const fs::path& path) {
  const std::string name = path.filename().native();
  if (!util::is_valid_utf8(name)) return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return util::ascii_lower(std::string_view(name).substr(dot + 1));
}

std::optional<std::string> is_supported_evidence_file(const fs::path& path) {
  std::error_code ec;
  // The error_code overload keeps an unreadable path from throwing; it then simply does not count
  // as a regular file.
  if (!fs::is_regular_file(path, ec) && !db::is_cloud_placeholder_path(path)) return std::nullopt;
  return evidence_extension(path);
}

std::optional<std::string> evidence_extension(const fs::path& path) {
  const std::string name = path.filename().native();
  if (!util::is_valid_utf8(name) || name.empty() || name[0] == '.') return std::nullopt;
  auto ext = lower_extension(path);
  if (!listed(kEvidence, ext)) return std::nullopt;
  return ext;
}

// A leading dot does not exclude a file here: ".a.mp4" is media, although evidence_extension
// refuses it.
bool is_media_file(const fs::path& path) { return listed(kMedia, lower_extension(path)); }

bool is_office_file(const fs::path& path) { return listed(kOffice, lower_extension(path)); }

}  // namespace sidecar
