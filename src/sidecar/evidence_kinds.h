// Which files are evidence, and which engine runner transcribes them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace sidecar {

// The extension of the final component, lower-cased (ASCII letters only):
// the part after its last "."; a component with no "." after its first
// character has none, one ending in "." has an empty one. Nothing when
// there is none or the component is not valid UTF-8.
std::optional<std::string> lower_extension(const std::filesystem::path& path);

// The lower-cased extension when the path names a regular file (links
// followed) or a cloud placeholder, its name is valid UTF-8 and does not
// begin with ".", and the extension is one of the 33 evidence kinds (PDF and
// images, office and text, audio and video); else nothing.
std::optional<std::string> is_supported_evidence_file(const std::filesystem::path& path);

// The same extension by name alone, for a caller that knows the path names
// a regular file: valid UTF-8, not beginning with ".", one of the 33 kinds.
std::optional<std::string> evidence_extension(const std::filesystem::path& path);

// By name only, never touching the disk: audio and video files (15 kinds),
// and office and text files (11 kinds, legacy .xls included, .doc not).
bool is_media_file(const std::filesystem::path& path);
bool is_office_file(const std::filesystem::path& path);

}  // namespace sidecar
