// Parsing a generated 50,000-row by 20-column xlsx against only inflating its
// sheet XML with unzip, in the same run. Prints both times and their ratios
// in wall and processor time (target: at most 2, processor time). Run
// through bench/native_doc (a Release build).

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/measure.h"
#include "native_doc/spreadsheet.h"
#include "native_doc/workbook_writer.h"

namespace {

// Zero-based index to sheet letters. There is no zero digit in this numbering, so c is raised by
// one first and each step works on c - 1. Index 27 becomes 28, gives B (27 % 26 = 1), then 27 / 26
// = 1 gives A, so AB.
std::string column_name(int c) {
  std::string s;
  for (++c; c > 0; c = (c - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (c - 1) % 26));
  return s;
}

// Cells of type s hold indexes into the shared string table, so the numbers here must agree with
// the order in which write_xlsx fills it: cols headers first, then 1000 body strings.
std::string sheet_xml(int rows, int cols) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                  "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
  char buf[64];
  for (int r = 1; r <= rows; ++r) {
    x += "<row r=\"" + std::to_string(r) + "\" spans=\"1:" + std::to_string(cols) + "\">";
    for (int c = 0; c < cols; ++c) {
      std::string ref = column_name(c) + std::to_string(r);
      if (r == 1) {
        x += "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(c) + "</v></c>";
      } else if (c == 0) {
        x += "<c r=\"" + ref + "\"><v>" + std::to_string(r) + "</v></c>";
      } else if (c == 1) {
        // Style 1 is the second xf in styles.xml, whose format 14 is a built-in date, so these
        // serials (45000 to 47999) are date cells.
        x += "<c r=\"" + ref + "\" s=\"1\"><v>" + std::to_string(45000 + r % 3000) + "</v></c>";
      } else if (c % 2 == 0) {
        std::snprintf(buf, sizeof buf, "%.6f", (r * 31 + c) * 0.173);
        x += "<c r=\"" + ref + "\"><v>" + buf + "</v></c>";
      } else {
        // Skips the headers: with 20 columns, row 2 column 3 gives 20 + 17 = 37, the body string
        // numbered 17.
        x += "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(cols + (r * 7 + c) % 1000) + "</v></c>";
      }
    }
    x += "</row>";
  }
  return x + "</sheetData></worksheet>";
}

void write_xlsx(const std::string& path, int rows, int cols) {
  std::string sst = "<?xml version=\"1.0\"?><sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
  for (int c = 0; c < cols; ++c) sst += "<si><t>列" + std::to_string(c) + "</t></si>";
  for (int i = 0; i < 1000; ++i) sst += "<si><t>当事人 " + std::to_string(i) + " 的陈述</t></si>";
  sst += "</sst>";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  std::pair<std::string, std::string> parts[] = {
      {"_rels/.rels", "<Relationships><Relationship Id=\"r\" Type=\"" + rel + "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
      {"xl/workbook.xml", "<workbook xmlns:r=\"" + rel + "\"><sheets><sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels", "<Relationships><Relationship Id=\"rId1\" Type=\"" + rel + "worksheet\" Target=\"worksheets/sheet1.xml\"/>"
                                     "<Relationship Id=\"rId2\" Type=\"" + rel + "sharedStrings\" Target=\"sharedStrings.xml\"/>"
                                     "<Relationship Id=\"rId3\" Type=\"" + rel + "styles\" Target=\"styles.xml\"/></Relationships>"},
      {"xl/styles.xml", "<styleSheet><cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/></cellXfs></styleSheet>"},
      {"xl/sharedStrings.xml", sst},
      {"xl/worksheets/sheet1.xml", sheet_xml(rows, cols)},
  };
  // The temporary stream closes at the end of this statement, so the file is complete before main
  // asks for its size.
  std::ofstream(path, std::ios::binary) << testwb::zip_bytes(testwb::Parts(std::begin(parts), std::end(parts)));
}

// The shortest wall and processor times are kept separately and may come from different runs.
template <class F>
bench::Cost best_of(int runs, F f) {
  bench::Cost best = bench::Cost::worst();
  for (int i = 0; i < runs; ++i) best = best.best(bench::measure(f));
  return best;
}

}  // namespace

int main() {
  auto dir = std::filesystem::temp_directory_path() / "tessorin-native-doc-bench";
  std::filesystem::create_directories(dir);
  const std::string book = (dir / "book.xlsx").string();
  write_xlsx(book, 50'000, 20);
  std::printf("book: %s (%ju bytes)\n", book.c_str(), static_cast<std::uintmax_t>(std::filesystem::file_size(book)));
  const std::string unzip = "unzip -p '" + book + "' xl/worksheets/sheet1.xml > /dev/null";
  bool ok = true;
  // system waits for its child, so unzip's processor time is in the cost, along with the shell's
  // start. After one failure the remaining runs skip the command, and ok must be checked before
  // these times are used.
  const bench::Cost t_unzip = best_of(5, [&] { ok = ok && std::system(unzip.c_str()) == 0; });
  std::size_t rows = 0;
  // The parsed workbook is local to the lambda, so freeing it is timed too.
  const bench::Cost t_parse = best_of(5, [&] {
    auto r = native_doc::parse_excel_file(book);
    if (!r) { std::fprintf(stderr, "%s\n", r.error().c_str()); std::exit(1); }
    rows = r->front().rows.size();
  });
  if (!ok) { std::fprintf(stderr, "unzip failed\n"); return 1; }
  std::printf("rows parsed: %zu\n", rows);
  std::printf("unzip -p sheet1.xml: %.3f s, processor %.3f s\nparse_excel_file:    %.3f s, processor %.3f s\n",
              t_unzip.wall, t_unzip.cpu, t_parse.wall, t_parse.cpu);
  bench::print_ratio("parse_excel_file / unzip -p", t_parse, t_unzip, "target <= 2.0, processor time");
  // Any value of BENCH_KEEP, even an empty one, keeps the workbook.
  if (!std::getenv("BENCH_KEEP")) std::filesystem::remove_all(dir);
  // Only processor time decides the result; 2 means a missed target, while 1 means a step failed.
  return t_parse.cpu / t_unzip.cpu <= 2.0 ? 0 : 2;
}
