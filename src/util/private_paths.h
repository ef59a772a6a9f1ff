// Folders and files that only their owner may open: the vault and the
// evidence copied beside it hold every client's text, and the umask of a
// desktop session (022) would leave them readable by every local user.
//
// Modes are only ever set on what was opened without following a symbolic
// link: a link where a private folder or file is expected may lead to the
// user's own folders, which are never changed. Such a link is left as it is
// and named on standard error, once in the life of the process.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace util {

// SoleFile: a regular file with one name; one with more names is another's
// file too, and is left as it is.
enum class PrivateKind { Folder, File, SoleFile };

// Takes the group's and others' bits off the folder or regular file of this
// user at `anchor` / `below`. `anchor` is taken as it is (links followed);
// each name of `below` is opened without following a link, so a link at any
// of them leaves everything under it alone. Nothing happens when something
// is missing or of another kind or owner. A file is opened: never call this
// for a vault file this process holds open.
void keep_private(const std::filesystem::path& anchor, const std::filesystem::path& below, PrivateKind kind);

// Creates the folder `dir` (its parent must exist) with mode 0700 whatever
// the umask, or takes the group's and others' bits off an existing folder
// of this user. Nothing inside it is touched: a closed folder closes what it
// holds. A link at `dir` is left as it is and named on standard error.
// False when there is no such folder afterwards.
bool keep_private_dir(const std::filesystem::path& dir);

// Creates every missing folder on the way to `dir`, each with mode 0700,
// each inside the folder made or opened just before; folders that exist stay
// as they are. Error: the system's error text.
std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir);

// Creates an empty file with mode 0600 when nothing is at `file`; an
// existing file is left as it is. Error: the system's error text.
std::expected<void, std::string> create_private_file(const std::filesystem::path& file);

}  // namespace util
