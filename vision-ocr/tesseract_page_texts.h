// The readings language detection asks for, made with Tesseract on one
// upright page and remembered, so that the passes of one image share them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "language_choice.h"
#include "page_image.h"

namespace vision_ocr {

class TesseractEngines;

class TesseractPageTexts : public PageTexts {
 public:
  // `source` turned `turn` degrees clockwise and levelled; `source` need
  // only live through the constructor.
  TesseractPageTexts(TesseractEngines& engines, Pix* source, int turn);

  const UprightPage& upright() const { return page_; }
  const Reading& sample(const std::string& language) override;
  std::vector<WordRead> words(const std::vector<PixelBox>& boxes, const std::string& language) override;
  const Reading& page(const std::string& language) override;
  LineRead line(const LineRead& line, const std::string& language) override;

 private:
  // `pix` read with the language's model; empty when it cannot be loaded.
  Reading read(const std::string& language, Pix* pix, int segmentation);

  TesseractEngines& engines_;
  UprightPage page_;
  Collage sample_;
  std::map<std::string, Reading> samples_, pages_;
  std::map<std::string, LineRead> lines_;
  std::map<std::string, std::vector<WordRead>> words_;
};

}  // namespace vision_ocr
