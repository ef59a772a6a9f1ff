// Fuzz bytes as a whole .xls file (compound file and BIFF8 records).
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::parse(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
