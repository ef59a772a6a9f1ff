#include "native_doc/workbook.h"
namespace native_doc {
ReaderResult open_xlsb(ZipArchive) { return std::unexpected("xlsb 暂不支持"); }
}
