// OCR tool benchmark: ten generated A4 pages at 300 dpi read by ts-vision-ocr
// (one process per group of five pages) against one bare Tesseract reading
// of each page with the same segmentation, measured in the same run. The
// bare reading of a group has the models the tool reads it with: English
// alone for the Latin pages (the tool finds their script and reads them in
// English only), the pass's whole language string for the ideograph pages
// (the tool reads them in each of its languages). Both sides are timed as
// fresh processes: a reference read in the benchmark's own process would
// start on memory a previous group left warm, which makes it faster for the
// second group than for the first.
// Pages with ideographs get the tool's second pass; Latin pages get none.
// Prints `ratio:` lines per group, in wall and processor time.
//
//   bench_vision_ocr TOOL PAGES_DIR [PAGES_PER_GROUP]   (see bench/vision_ocr/run)
// PAGES_PER_GROUP (1 to 5, default 5) shortens a run on a busy machine.
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib/measure.h"
#include "vision-ocr/tesseract_readers.h"
#include "vision-ocr/text_measures.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> group(const fs::path& dir, const std::string& prefix, int count) {
  std::vector<std::string> pages;
  for (int i = 1; i <= count; ++i) pages.push_back((dir / (prefix + "_" + std::to_string(i) + ".png")).string());
  return pages;
}

std::string joined(const std::vector<std::string>& pages) {
  std::string out;
  for (const auto& p : pages) out.append(" ").append(bench::quoted(p));
  return out;
}

// One Tesseract instance reading every page once, as the bare reference
// does: LSTM, dictionaries off, segmentation with orientation detection,
// lines from the iterator. Returns the visible characters read, or -1.
long read_bare(const fs::path& tessdata, const std::string& models, const std::vector<std::string>& pages) {
  std::vector<std::string> names = {"load_system_dawg", "load_freq_dawg", "debug_file"};
  std::vector<std::string> values = {"0", "0", "/dev/null"};
  tesseract::TessBaseAPI api;
  if (api.Init(tessdata.c_str(), models.c_str(), tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) != 0)
    return -1;
  api.SetVariable("preserve_interword_spaces", "1");
  long visible = 0;
  for (const auto& path : pages) {
    Pix* pix = pixRead(path.c_str());
    if (!pix) return -1;
    api.SetPageSegMode(tesseract::PSM_AUTO_OSD);
    api.SetImage(pix);
    api.Recognize(nullptr);
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (it) {
      do {
        std::unique_ptr<char[]> line(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
        if (line) visible += static_cast<long>(vision_ocr::nonWhitespaceCount(line.get()));
      } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    pixDestroy(&pix);
  }
  return visible;
}

}  // namespace

int main(int argc, char** argv) {
  const char* prefix = std::getenv("TESSDATA_PREFIX");
  const fs::path tessdata = prefix && *prefix ? prefix : TS_TESSDATA_DIR;
  // The bare reference in a process of its own, as the tool runs:
  //   bench_vision_ocr --bare MODELS PAGE...   prints the visible characters.
  if (argc >= 3 && std::string(argv[1]) == "--bare") {
    const long visible = read_bare(tessdata, argv[2], std::vector<std::string>(argv + 3, argv + argc));
    std::printf("%ld\n", visible);
    return visible < 0 ? 1 : 0;
  }
  const int per_group = argc == 4 ? std::atoi(argv[3]) : 5;
  if ((argc != 3 && argc != 4) || per_group < 1 || per_group > 5) {
    std::fprintf(stderr, "usage: bench_vision_ocr TOOL PAGES_DIR [PAGES_PER_GROUP]\n");
    return 2;
  }
  const std::string tool = argv[1];
  const fs::path dir = argv[2];
  std::error_code ec;
  const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec) {
    std::fprintf(stderr, "cannot find the benchmark's own program: %s\n", ec.message().c_str());
    return 1;
  }
  vision_ocr::TesseractEngines engines(tessdata);
  const std::string all_models = engines.model_string(
      vision_ocr::buildOrderedLocales(engines.installed(), vision_ocr::LocalePriorityMode::chineseFirst), false);
  const std::string english = engines.model_string({"en-US"}, false);
  if (english.empty()) {
    std::fprintf(stderr, "the English model is not installed\n");
    return 1;
  }

  struct Group {
    const char* name;
    const char* prefix;
    const std::string& models;
    double target;
  } groups[] = {{"Latin pages", "latin", english, 1.15}, {"ideograph pages", "cjk", all_models, 2.3}};
  int failed = 0;
  for (const auto& g : groups) {
    std::printf("%s: bare Tesseract reads with %s\n", g.name, g.models.c_str());
    std::fflush(stdout);
    const auto pages = group(dir, g.prefix, per_group);
    std::string bare_out, tool_out;
    const bench::Cost bare =
        bench::time_process(bench::quoted(self) + " --bare " + bench::quoted(g.models) + joined(pages), bare_out);
    const bench::Cost ocr = bench::time_process(bench::quoted(tool) + " --direction ltr" + joined(pages), tool_out);
    if (bare.wall <= 0 || ocr.wall <= 0) {
      std::fprintf(stderr, "%s: a reading failed\n", g.name);
      return 1;
    }
    std::printf("%s: tool %.2f s, bare Tesseract %.2f s (%ld visible characters)\n", g.name, ocr.wall, bare.wall,
                std::atol(bare_out.c_str()));
    // Processor time is less swayed by the machine's other work than wall time.
    std::printf("%s processor time: tool %.2f s, bare Tesseract %.2f s\n", g.name, ocr.cpu, bare.cpu);
    const std::string what = std::string(g.name) + ": tool / bare Tesseract";
    char target[64];
    std::snprintf(target, sizeof target, "target <= %.2f", g.target);
    bench::print_ratio(what.c_str(), ocr, bare, target);
    if (ocr.cpu / bare.cpu > g.target) ++failed;
  }
  return failed ? 1 : 0;
}
