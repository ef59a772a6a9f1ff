// The original file of a document on disk, found safely: from the
// document's rows and the case's folders, and only inside a folder known to
// belong to the vault or to the case.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"

namespace db {

struct DocSourceFile {
  std::filesystem::path path;  // canonical, links resolved
  std::string file_name;       // the display name
  std::string ext;             // lower case, without the dot; may be empty
};

// The text after the last "." of the last "/"-separated component, unless
// that dot begins the component; nothing when there is none.
std::optional<std::string_view> name_extension(std::string_view path);

// True for a file name that holds keys ("*.secret.json", ASCII case
// ignored): such a file is never served or opened as an original.
bool is_secret_file_name(std::string_view name);

// Finds the document's original. Candidates, in order: the offline mirror's
// copy (the stored path mapped from the project folder, then the file
// name), the stored path (under the data root when relative), the vault's
// stored copy under "sources" beside the database, the input named by the
// transcription's qa report, then the file name in the project and filing
// folders. The first regular file whose canonical path lies inside the data
// root, the database's folder or one of the case's folders that is online,
// and whose name is no secret file's, is the original. Folders on volumes
// that are not mounted are passed over untouched. Failure: the open message,
// "无法查询文书原件记录: {error}" (also for a document of another case) or
// "未找到文书原件文件: {file name}".
Result<DocSourceFile> resolve_doc_source_file(const std::filesystem::path& db_path,
                                              const std::filesystem::path& data_root, std::string_view case_id,
                                              std::string_view doc_id);

}  // namespace db
