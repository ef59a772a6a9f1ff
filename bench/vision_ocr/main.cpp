// OCR tool benchmark: ten generated A4 pages at 300 dpi read by ts-vision-ocr
// (one process per group of five pages) against one bare Tesseract reading
// of each page with the same language string and segmentation, measured in
// the same run. Pages with ideographs get the tool's second, whole-page
// reading; Latin pages get none. Prints one `ratio:` line per group.
//
//   bench_vision_ocr TOOL PAGES_DIR [PAGES_PER_GROUP]   (see bench/vision_ocr/run)
// PAGES_PER_GROUP (1 to 5, default 5) shortens a run on a busy machine.
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vision-ocr/tesseract_readers.h"
#include "vision-ocr/text_measures.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<std::string> group(const fs::path& dir, const std::string& prefix, int count) {
  std::vector<std::string> pages;
  for (int i = 1; i <= count; ++i) pages.push_back((dir / (prefix + "_" + std::to_string(i) + ".png")).string());
  return pages;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Wall time of one tool process over the pages; its records are counted.
double time_tool(const std::string& tool, const std::vector<std::string>& pages, std::size_t& visible) {
  std::string command = quoted(tool) + " --direction ltr";
  for (const auto& p : pages) command += " " + quoted(p);
  const auto start = Clock::now();
  FILE* out = popen(command.c_str(), "r");
  if (!out) return -1;
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  const int status = pclose(out);
  const double t = seconds_since(start);
  if (status != 0) std::fprintf(stderr, "tool failed (%d)\n", status);
  visible = text.size();
  return t;
}

// Wall time of one Tesseract instance (made in the timing, as the tool
// makes its own) reading every page once: LSTM, dictionaries off,
// segmentation with orientation detection, lines from the iterator.
double time_bare(const fs::path& tessdata, const std::string& models, const std::vector<std::string>& pages,
                 std::size_t& visible) {
  const auto start = Clock::now();
  std::vector<std::string> names = {"load_system_dawg", "load_freq_dawg", "debug_file"};
  std::vector<std::string> values = {"0", "0", "/dev/null"};
  tesseract::TessBaseAPI api;
  if (api.Init(tessdata.c_str(), models.c_str(), tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) != 0)
    return -1;
  api.SetVariable("preserve_interword_spaces", "1");
  visible = 0;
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
        if (line) visible += vision_ocr::nonWhitespaceCount(line.get());
      } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    pixDestroy(&pix);
  }
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int per_group = argc == 4 ? std::atoi(argv[3]) : 5;
  if ((argc != 3 && argc != 4) || per_group < 1 || per_group > 5) {
    std::fprintf(stderr, "usage: bench_vision_ocr TOOL PAGES_DIR [PAGES_PER_GROUP]\n");
    return 2;
  }
  const std::string tool = argv[1];
  const fs::path dir = argv[2];
  const char* prefix = std::getenv("TESSDATA_PREFIX");
  const fs::path tessdata = prefix && *prefix ? prefix : TS_TESSDATA_DIR;
  vision_ocr::TesseractEngines engines(tessdata);
  const std::string models = engines.model_string(
      vision_ocr::buildOrderedLocales(engines.installed(), vision_ocr::LocalePriorityMode::chineseFirst), false);
  std::printf("languages: %s\n", models.c_str());
  std::fflush(stdout);

  struct Group {
    const char* name;
    const char* prefix;
    double target;
  } groups[] = {{"Latin pages", "latin", 1.15}, {"ideograph pages", "cjk", 2.3}};
  int failed = 0;
  for (const auto& g : groups) {
    const auto pages = group(dir, g.prefix, per_group);
    std::size_t bare_chars = 0, tool_bytes = 0;
    const double bare = time_bare(tessdata, models, pages, bare_chars);
    const double ocr = time_tool(tool, pages, tool_bytes);
    if (bare <= 0 || ocr <= 0) {
      std::fprintf(stderr, "%s: a reading failed\n", g.name);
      return 1;
    }
    const double ratio = ocr / bare;
    std::printf("%s: tool %.2f s, bare Tesseract %.2f s (%zu visible characters)\n", g.name, ocr, bare, bare_chars);
    std::printf("ratio: %.2f %s (target at most %.2f)\n", ratio, g.name, g.target);
    std::fflush(stdout);
    if (ratio > g.target) ++failed;
  }
  return failed ? 1 : 0;
}
