// ts-vision-ocr: recognises text in image files and prints one JSON line per
// image (see records.h for the command line and the records). Memory
// running out ends it with "内存不足" on standard error and status 1.
//
// The recogniser is Tesseract 5 with Debian's language data, found in
// TESSDATA_PREFIX or the folder the build found. Tesseract is loaded only
// when an image or the probe needs it.
#include <leptonica/allheaders.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>

#include "per_image.h"
#include "records.h"
#include "tesseract_readers.h"

#ifndef TS_TESSDATA_DIR
#define TS_TESSDATA_DIR "/usr/share/tesseract-ocr/5/tessdata"
#endif

namespace {

// Tesseract's OpenMP workers spin while they wait; on a busy machine that
// makes a reading many times slower. OpenMP reads its thread limit when the
// library loads, so the tool starts itself again with one thread unless the
// caller chose a limit.
void use_one_openmp_thread(char** argv) {
  if (std::getenv("OMP_THREAD_LIMIT") != nullptr) return;
  setenv("OMP_THREAD_LIMIT", "1", 1);
  execv("/proc/self/exe", argv);  // returns only on failure: go on as we are
}

std::filesystem::path tessdata_dir() {
  const char* prefix = std::getenv("TESSDATA_PREFIX");
  return prefix && *prefix ? prefix : TS_TESSDATA_DIR;
}

int run(int argc, char** argv) {
  setMsgSeverity(L_SEVERITY_NONE);
  using namespace vision_ocr;
  const CommandLine command = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));

  std::unique_ptr<TesseractEngines> engines;
  std::unique_ptr<TesseractRecogniser> recogniser;
  std::unique_ptr<TesseractPageReader> page_reader;
  Readers readers;
  auto make_readers = [&]() -> Readers& {
    if (!engines) {
      engines = std::make_unique<TesseractEngines>(tessdata_dir());
      recogniser = std::make_unique<TesseractRecogniser>(*engines);
      if (engines->has_vertical_model()) page_reader = std::make_unique<TesseractPageReader>(*engines, command.vertical);
      readers.recogniser = recogniser.get();
      readers.live_text = page_reader.get();
      readers.exists = [](const std::string& path) {
        std::error_code ec;
        return std::filesystem::exists(path, ec);
      };
      readers.pixel_size = image_pixel_size;
    }
    return readers;
  };
  return run_tool(command, make_readers, writeJsonLine, [] { std::fputs(kUsage, stderr); });
}

}  // namespace

int main(int argc, char** argv) {
  use_one_openmp_thread(argv);
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    // The readers are gone with the stack: the message needs no memory.
    std::fputs("内存不足\n", stderr);
    return 1;
  }
}
