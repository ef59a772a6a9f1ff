// Folders and files that only their owner may open: the vault and the
// evidence copied beside it hold every client's text, and the umask of a
// desktop session (022) would leave them readable by every local user.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace util {

// Creates the folder `dir` (its parent must exist) with mode 0700 whatever
// the umask, or takes the group's and others' bits off an existing folder
// of this user. Nothing inside it is touched: a closed folder closes what it
// holds. False when there is no such folder afterwards.
bool keep_private_dir(const std::filesystem::path& dir);

// Creates every missing folder on the way to `dir`, each with mode 0700;
// folders that exist stay as they are. Error: the system's error text.
std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir);

// Creates an empty file with mode 0600 when nothing is at `file`; an
// existing file is left as it is. Error: the system's error text.
std::expected<void, std::string> create_private_file(const std::filesystem::path& file);

// Takes the group's and others' bits off an existing regular file of this
// user; nothing happens when there is none.
void keep_private_file(const std::filesystem::path& file);

}  // namespace util
