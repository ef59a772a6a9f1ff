// Opening a document's original in the desktop's default application on
// Linux: xdg-open with the canonical path as its one argument.
#include "db/doc_source.h"
#include "native_doc/native_original.h"
#include "proc_util/process.h"
#include "util/text.h"

namespace native_doc {

std::expected<std::string, std::string> open_doc_in_system_app(const std::filesystem::path& db_path,
                                                               const std::filesystem::path& data_root,
                                                               std::string_view case_id, std::string_view doc_id) {
  auto source = db::resolve_doc_source_file(db_path, data_root, case_id, doc_id);
  if (!source) return std::unexpected(source.error());
  proc_util::Command open("xdg-open");
  open.arg(source->path.string());
  open.in = proc_util::Stdio::Null;  // the program's own input is not the application's
  open.dies_with_program = false;    // the opened application is the user's
  auto child = proc_util::spawn(open);  // not waited for; reaped in the background
  if (!child) return std::unexpected("无法调用系统应用打开文件: " + child.error());
  return util::from_utf8_lossy(source->path.native());
}

}  // namespace native_doc
