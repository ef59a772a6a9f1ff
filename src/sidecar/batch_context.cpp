/*
 * Derives the display name and the stem of a batch item from its path, with fixed fallbacks for
 * names that can't be used.
 */
#include "sidecar/batch_context.h"

#include "util/text.h"

namespace sidecar {

namespace {

// The last component, a trailing separator not counting as one.
std::filesystem::path last_component(const std::filesystem::path& path) {
  // filename() of "a/b/" is empty, so the slashes go first and the result is "b". A lone "/" is
  // kept, has no file name and ends in the fallback.
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return std::filesystem::path(text).filename();
}

}  // namespace

std::string work_item_file_name(const std::filesystem::path& path) {
  std::string name = last_component(path).native();
  if (name.empty() || name == "." || name == ".." || !util::is_valid_utf8(name)) return "evidence.pdf";
  return name;
}

std::string work_item_file_stem(const std::filesystem::path& path) {
  // Only the last extension goes: "a.tar.gz" gives "a.tar". The dot checks matter after the cut as
  // well, since "..." has the stem "..".
  std::string stem = last_component(path).stem().native();
  if (stem.empty() || stem == "." || stem == ".." || !util::is_valid_utf8(stem)) return "evidence";
  return stem;
}

}  // namespace sidecar
