/*
 * Settles for each image which readings are made and which result becomes its record. A path that
 * does not exist ends at once; a vertical request tries the whole-page reader first, and
 * everything else starts with one or two recogniser passes. A rotation suggested by that pass is
 * final, while a page that yielded little text may go on to the whole-page reader, the orientation
 * probe or both. Several paths are handled in order, each record written before the next image is
 * read.
 */
#include "per_image.h"

#include <algorithm>

namespace vision_ocr {

namespace {

std::string joined_texts(const std::vector<LineRecord>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i].text;
  }
  return out;
}

long truncated(double v) { return static_cast<long>(v); }

// The horizontal passes: chineseFirst, then one rerun for ideographs or for
// European diacritics that replaces the first when it reads better.
VisionPassResult horizontal_passes(Recogniser& recogniser, const std::string& path) {
  VisionPassResult r = runVisionHorizontalSinglePass(recogniser, path, LocalePriorityMode::chineseFirst);
  if (!r.ok) return r;
  const std::string j = joined_texts(r.lines);
  // Chinese and Japanese share ideographs, so kana decide: the Japanese rerun must find more of
  // them without losing over about 15 percent of the characters. A failed rerun leaves the first
  // result standing.
  if (containsCjkIdeograph(j)) {
    VisionPassResult second = runVisionHorizontalSinglePass(recogniser, path, LocalePriorityMode::japaneseFirst);
    if (!second.ok) return r;
    const std::string j2 = joined_texts(second.lines);
    const auto c1 = static_cast<double>(nonWhitespaceCount(j));
    if (kanaCount(j) < kanaCount(j2) && static_cast<long>(nonWhitespaceCount(j2)) >= truncated(c1 * 0.85))
      return second;
  } else if (r.suggestedRotationCw == 0 && europeanDiacriticCount(j) >= 1) {
    // The bar is higher here: after 30 characters the rerun needs 27, besides strictly more
    // diacritics.
    VisionPassResult second = runVisionHorizontalSinglePass(recogniser, path, LocalePriorityMode::european);
    if (!second.ok) return r;
    const std::string j2 = joined_texts(second.lines);
    const auto c1 = static_cast<double>(nonWhitespaceCount(j));
    if (europeanDiacriticCount(j) < europeanDiacriticCount(j2) &&
        static_cast<long>(nonWhitespaceCount(j2)) >= truncated(c1 * 0.92))
      return second;
  }
  return r;
}

struct Image {
  std::string path;
  long width = 0, height = 0;
  bool tall = false;
};

Record recogniser_record(const Image& image, const VisionPassResult& r, int rotation, double confidence) {
  if (r.ok) return success_record(image.path, false, image.width, image.height, rotation, confidence, r.lines);
  return failure_record(image.path, r.errorText.value_or(""), rotation, confidence);
}

Record live_record(const Image& image, const std::string& transcript, double confidence) {
  return success_record(image.path, true, image.width, image.height, 0, confidence,
                        transcriptToOrderedLines(transcript));
}

}  // namespace

Record process_image(const Readers& readers, const std::string& path, bool vertical) {
  if (!readers.exists(path)) return missing_file_record(path);
  Image image{path};
  std::tie(image.width, image.height) = readers.pixel_size(path);
  // A page 1000 wide is tall at 1300 high but not at 1200. An unreadable size of (0, 0) is never
  // tall.
  image.tall = image.width >= 1 && image.height >= 1 &&
               static_cast<double>(image.height) >= 1.22 * static_cast<double>(image.width);
  Recogniser& recogniser = *readers.recogniser;

  VisionPassResult r;
  if (vertical) {
    if (readers.live_text) {
      auto transcript = runVisionKitLiveText(readers.live_text, path, true);
      if (transcript && !transcript->empty()) return live_record(image, *transcript, 1.0);
    }
    r = runVisionHorizontalSinglePass(recogniser, path, LocalePriorityMode::japaneseFirst);
  } else {
    r = horizontal_passes(recogniser, path);
  }

  int rotation = r.suggestedRotationCw;
  double confidence = r.orientationConfidence;
  if (rotation != 0) return recogniser_record(image, r, rotation, confidence);
  // A failed pass has no lines and counts as 0, so the readings below can still rescue the image.
  const auto c = static_cast<long>(nonWhitespaceCount(joined_texts(r.lines)));
  // Changes the rotation and confidence only when a turn is found. The record then names the turn
  // but keeps the lines of the unturned pass.
  auto probe = [&] {
    const ProbeResult p = probeFallbackOrientationCw(recogniser, path);
    if (p.cw != 0) {
      rotation = p.cw;
      confidence = 0.9;
    }
    return p.cw != 0;
  };

  if (readers.live_text && (c == 0 || (image.tall && c <= 79))) {
    auto transcript = runVisionKitLiveText(readers.live_text, path, vertical);
    if (!transcript) {
      if (c <= 11) probe();
      return recogniser_record(image, r, rotation, confidence);
    }
    const auto l = static_cast<long>(nonWhitespaceCount(*transcript));
    // On a tall page the transcript must beat both margins: for c = 5 they are 9 and 7, so it
    // needs 10; for c = 42 they are 46 and 58, so it needs 59.
    bool chosen = (c == 0 && l >= 1) ||
                  (image.tall && l > std::max(c + 4, truncated(static_cast<double>(c) * 1.4)));
    // The probe comes last in the condition because it costs up to three more readings. A turn it
    // finds overrules the transcript, since a live record reports rotation 0.
    if (c <= 11 && l <= 11 && probe()) chosen = false;
    if (chosen) return live_record(image, *transcript, r.orientationConfidence);
    return recogniser_record(image, r, rotation, confidence);
  }
  if (c <= 11) probe();
  return recogniser_record(image, r, rotation, confidence);
}

int run_tool(const CommandLine& command, const std::function<Readers&()>& readers,
             const std::function<void(const Record&)>& write, const std::function<void()>& usage) {
  switch (command.kind) {
    case CommandLine::Kind::usage:
      usage();
      return 2;
    case CommandLine::Kind::probe: {
      Readers& r = readers();
      auto languages = r.recogniser->supported_languages();
      write(capability_record(r.live_text != nullptr, languages.value_or(std::vector<std::string>{})));
      return 0;
    }
    case CommandLine::Kind::images:
      break;
  }
  // Failed images still get a record and leave the exit status at 0.
  for (const auto& path : command.paths) write(process_image(readers(), path, command.vertical));
  return 0;
}

}  // namespace vision_ocr
