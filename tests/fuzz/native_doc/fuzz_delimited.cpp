// Fuzz bytes as a csv file (decoding, delimiter choice, record reading).
#include <unistd.h>

#include <cstdio>
#include <string>

#include "native_doc/spreadsheet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The process id keeps parallel fuzz processes off each other's file, and each run overwrites
  // the last input.
  static const std::string path = "/tmp/fuzz_native_doc_" + std::to_string(getpid()) + ".csv";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  // The parity of the size picks the format: 3 bytes are read as tsv, 4 as csv.
  auto r = native_doc::parse_delimited_file(path, size % 2 ? "tsv" : "csv");
  if (r && r->first.rows.size() > native_doc::kMaxRows) __builtin_trap();
  return 0;
}
