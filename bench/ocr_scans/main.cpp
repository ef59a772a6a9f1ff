// Degraded scans benchmark: full statute pages in seven languages (see
// make_pages.py), read by ts-vision-ocr and by the stock `tesseract`
// command with that page's single language, in the same run. Each reading
// of one language's pages is one fresh process, with the same OpenMP thread
// limit (the run script sets OMP_THREAD_LIMIT=1, the tool's own choice).
// Prints per language the character error rate (edits over the
// reference's characters, all pages together; white space ignored for
// Chinese, Japanese and Korean, runs of it counted as one space otherwise)
// and the wall and processor time, as `ratio:` lines against tesseract on
// the same scans, and the times against tesseract on the same pages
// degraded alike but not turned: the same work, since on turned pages
// tesseract drops lines that the tool, which levels the page first, reads.
// Each reading runs twice, in turns with the others; its shortest times
// count.
//
//   bench_ocr_scans TOOL PAGES_DIR [PAGES]   (see bench/ocr_scans/run)
// PAGES: pages per language read (1 to 9, default all of make_pages.py's 3).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/measure.h"
#include "support/char_errors.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::comparable_text;
using testsupport::edit_distance;

struct Language {
  const char* code;   // file stem of make_pages.py
  const char* model;  // the single Tesseract language of the reference
  bool ideographic;
};
constexpr Language kLanguages[] = {
    {"zh", "chi_sim", true}, {"ja", "jpn", true},  {"ko", "kor", true},   {"en", "eng", false},
    {"de", "deu", false},    {"pl", "pol", false}, {"cs", "ces", false},
};
constexpr double kCerRatio = 1.1, kCerPoints = 0.5;
constexpr double kIdeographicTime = 2.0, kLatinTime = 1.15;
constexpr int kRounds = 2;

// One command's shortest times and its output.
struct Reading {
  bench::Cost cost{-1, 0};
  std::string out;
};

// The tool's pages: each JSON line's line texts, one per line.
std::vector<std::string> tool_pages(const std::string& out) {
  std::vector<std::string> pages;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto record = nlohmann::json::parse(line, nullptr, false);
    std::string text;
    if (record.is_object() && record.contains("lines"))
      for (const auto& l : record["lines"]) text += l.value("text", "") + "\n";
    pages.push_back(text);
  }
  return pages;
}

// tesseract's pages: a form feed stands between two pages.
std::vector<std::string> bare_pages(const std::string& out) {
  std::vector<std::string> pages;
  std::size_t start = 0;
  for (std::size_t ff; (ff = out.find('\f', start)) != std::string::npos; start = ff + 1)
    pages.push_back(out.substr(start, ff - start));
  pages.push_back(out.substr(start));
  return pages;
}

// Percent of the reference's characters that the readings get wrong.
double error_rate(const std::u32string& reference, const std::vector<std::string>& pages, std::size_t expected,
                  bool ideographic) {
  std::size_t edits = 0;
  for (std::size_t i = 0; i < expected; ++i)
    edits += edit_distance(reference, comparable_text(i < pages.size() ? pages[i] : "", ideographic));
  return 100.0 * static_cast<double>(edits) / static_cast<double>(reference.size() * expected);
}

}  // namespace

int main(int argc, char** argv) {
  const int pages = argc == 4 ? std::atoi(argv[3]) : 3;
  if ((argc != 3 && argc != 4) || pages < 1 || pages > 9) {
    std::fprintf(stderr, "usage: bench_ocr_scans TOOL PAGES_DIR [PAGES]\n");
    return 2;
  }
  const std::string tool = argv[1];
  const fs::path dir = argv[2];
  int failed = 0;
  for (const auto& lang : kLanguages) {
    const std::u32string reference = comparable_text(testsupport::read_file(dir / (std::string(lang.code) + ".txt")), lang.ideographic);
    std::string images;
    const fs::path list = dir / (std::string(lang.code) + ".list");
    const fs::path level_list = dir / (std::string(lang.code) + "_level.list");
    std::ofstream listing(list), level_listing(level_list);
    for (int i = 1; i <= pages; ++i) {
      const std::string stem = (dir / (std::string(lang.code) + "_" + std::to_string(i))).string();
      images.append(1, ' ').append(bench::quoted(stem + ".jpg"));
      listing << stem << ".jpg\n";
      level_listing << stem << "_level.jpg\n";
    }
    listing.close();
    level_listing.close();
    const std::string commands[] = {"tesseract " + bench::quoted(list.string()) + " stdout -l " + lang.model + " 2>/dev/null",
                                    bench::quoted(tool) + " --direction ltr" + images,
                                    "tesseract " + bench::quoted(level_list.string()) + " stdout -l " + lang.model + " 2>/dev/null"};
    Reading runs[3];
    bool a_run_failed = false;
    // Each round starts with another command; every reading keeps its
    // shortest times, which a busy machine stretches least.
    for (int round = 0; round < kRounds; ++round)
      for (int k = 0; k < 3; ++k) {
        const int i = (round + k) % 3;
        std::string out;
        const bench::Cost cost = bench::time_process(commands[i], out);
        if (cost.wall < 0) a_run_failed = true;
        else if (runs[i].cost.wall < 0) runs[i] = {cost, std::move(out)};
        else runs[i].cost = runs[i].cost.best(cost);
      }
    const bench::Cost &bare = runs[0].cost, &ocr = runs[1].cost, &level = runs[2].cost;
    if (a_run_failed) {
      std::fprintf(stderr, "%s: a reading failed\n", lang.code);
      return 1;
    }
    const double cer_tool = error_rate(reference, tool_pages(runs[1].out), pages, lang.ideographic);
    const double cer_bare = error_rate(reference, bare_pages(runs[0].out), pages, lang.ideographic);
    const double time_target = lang.ideographic ? kIdeographicTime : kLatinTime;
    const double cer_ratio = cer_bare > 0 ? cer_tool / cer_bare : (cer_tool > 0 ? 99.0 : 1.0);
    const bool cer_ok = cer_ratio <= kCerRatio || cer_tool - cer_bare <= kCerPoints;
    const double cer_level = error_rate(reference, bare_pages(runs[2].out), pages, lang.ideographic);
    std::printf("%s: %d pages of %zu characters; tool %.2f%% CER, %.2f s, %.2f s processor; tesseract -l %s "
                "%.2f%% CER, %.2f s, %.2f s processor; on the pages not turned %.2f%% CER, %.2f s, %.2f s processor\n",
                lang.code, pages, reference.size(), cer_tool, ocr.wall, ocr.cpu, lang.model, cer_bare, bare.wall,
                bare.cpu, cer_level, level.wall, level.cpu);
    std::printf("ratio: %.2f character error rate %s (target at most %.2f, or within %.1f points: %s)\n", cer_ratio,
                lang.code, kCerRatio, kCerPoints, cer_ok ? "met" : "missed");
    auto times = [&](const bench::Cost& reference_run, const char* against) {
      std::printf("ratio: %.2f wall time %s %s (target at most %.2f)\n", ocr.wall / reference_run.wall, lang.code,
                  against, time_target);
      std::printf("ratio: %.2f processor time %s %s (target at most %.2f)\n",
                  reference_run.cpu > 0 ? ocr.cpu / reference_run.cpu : 0.0, lang.code, against, time_target);
    };
    times(bare, "against the scans");
    times(level, "against the same work");
    std::fflush(stdout);
    if (!cer_ok || ocr.cpu / level.cpu > time_target) ++failed;
  }
  return failed ? 1 : 0;
}
