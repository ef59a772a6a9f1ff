// Fuzz bytes split into the workbook and the first sheet of an xlsb: the
// first byte gives the share of the workbook part.
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t cut = std::min<std::size_t>(rest.size(), data[0]);
  fuzz::parse(fuzz::zip({
      {"xl/workbook.bin", rest.substr(0, cut)},
      {"xl/_rels/workbook.bin.rels",
       "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.bin\"/></Relationships>"},
      {"xl/worksheets/sheet1.bin", rest.substr(cut)},
      {"xl/sharedStrings.bin", rest.substr(cut)},
      {"xl/styles.bin", rest.substr(0, cut)},
  }));
  return 0;
}
