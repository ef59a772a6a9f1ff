#include "native_doc/workbook.h"
namespace native_doc {
ReaderResult open_xls(std::shared_ptr<const std::string>) { return std::unexpected("xls 暂不支持"); }
}
