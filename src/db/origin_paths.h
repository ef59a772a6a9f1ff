// The origin of a raw file (raw_files.origin_path): the evidence file's name
// within its case, written by the engine's ingest, by which a later import
// of the same file is recognised whatever became of its stored path.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "db/sqlite.h"

namespace db {

// `file` relative to the first of `folders` (the case's project folder, then
// its offline mirror, which holds the same layout) that it lies inside,
// components joined with "/": first compared as written, then with links
// resolved; else the file's whole path with links resolved. Paths on volumes
// that are not online are only compared as written. Never fails.
std::string origin_path_of(const std::filesystem::path& file, const std::vector<std::filesystem::path>& folders);

// Sets origin_path of every raw file that has none from its original path,
// where that can be known: the stored path, or, for the vault's copy under
// "sources" beside the database, the input named by its transcription's qa
// report when that input bears the file's name. An original outside the
// case's folders (a case relocated since) gets the path in the project
// folder or mirror that a tail of it names, when the file there holds the
// row's digest; otherwise the original's whole path. Rows that cannot be
// read, known or updated are left as they are. Never fails.
void fill_origin_paths(Connection& conn, const std::filesystem::path& db_path,
                       const std::filesystem::path& vault_root);

}  // namespace db
