// The tool decodes an image once for all its readings: the kept image must
// never stand in for a file that changed or for another file.
#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "vision-ocr/tesseract_readers.h"

namespace {

namespace fs = std::filesystem;

// Writes a white PNG of `width` x `height` pixels at `path`.
void write_png(const fs::path& path, int width, int height) {
  Pix* pix = pixCreate(width, height, 8);
  ASSERT_NE(pix, nullptr);
  pixSetAllArbitrary(pix, 255);
  ASSERT_EQ(pixWrite(path.c_str(), pix, IFF_PNG), 0);
  pixDestroy(&pix);
}

// "WxH" of what the engines hand out for `path`, or the error.
std::string decoded(vision_ocr::TesseractEngines& engines, const fs::path& path) {
  auto image = engines.image(path.string());
  if (!image) return image.error();
  return std::to_string(pixGetWidth((*image)->pix())) + "x" + std::to_string(pixGetHeight((*image)->pix()));
}

TEST(OcrImageCache, AChangedFileIsDecodedAgain) {
  testsupport::TempDir dir;
  vision_ocr::TesseractEngines engines(dir.path());
  const fs::path page = dir / "page.png";
  struct Step {
    const char* content;  // "WxH" for a PNG of that size, else the bytes written; null: left as is
    const char* expected;
  } steps[] = {
      {"40x30", "40x30"},
      {nullptr, "40x30"},  // unchanged file: the kept image
      {"50x20", "50x20"},
      {"not an image", "not a readable image file"},
      {"60x10", "60x10"},
  };
  for (const auto& s : steps) {
    const std::string content = s.content ? s.content : "(left as is)";
    if (const auto x = content.find('x'); s.content && x != std::string::npos)
      write_png(page, std::stoi(content.substr(0, x)), std::stoi(content.substr(x + 1)));
    else if (s.content)
      dir.write("page.png", content);
    EXPECT_EQ(decoded(engines, page), s.expected) << content;
  }
}

TEST(OcrImageCache, AnImageHandedOutOutlivesTheNextFile) {
  testsupport::TempDir dir;
  vision_ocr::TesseractEngines engines(dir.path());
  write_png(dir / "a.png", 40, 30);
  write_png(dir / "b.png", 70, 20);
  auto first = engines.image((dir / "a.png").string());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(decoded(engines, dir / "b.png"), "70x20");
  EXPECT_EQ(decoded(engines, dir / "missing.png"), "not a readable image file");
  EXPECT_EQ(pixGetWidth((*first)->pix()), 40);
  EXPECT_EQ(decoded(engines, dir / "a.png"), "40x30");
}

}  // namespace
