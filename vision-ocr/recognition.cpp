/*
 * Turns recognised regions into line records and estimates how far the page is turned. A pass
 * chooses languages, reads the file once, keeps each region with text and lets those with a clear
 * direction vote for a turn, weighted by confidence and length. The probe instead shows the
 * decoded image in three orientations and scores the text that looks upright in each. Both name a
 * turn only on 12 or more visible characters, spread over two lines or numbering at least 24.
 */
#include "recognition.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace vision_ocr {

namespace {

constexpr std::array<int, 4> kRotations = {0, 90, 180, 270};

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// The vote of one pass: weight, voting lines and their visible characters
// for each rotation.
struct RotationVote {
  std::array<double, 4> weight{};
  std::array<long, 4> lines{};
  std::array<long, 4> chars{};

  // Takes only 0, 90, 180 or 270; the result indexes the arrays here and kRotations alike, so
  // their order must match.
  static std::size_t slot(int rotation) { return static_cast<std::size_t>(rotation / 90); }

  void add(int rotation, double confidence, long n) {
    weight[slot(rotation)] += confidence * static_cast<double>(n);
    lines[slot(rotation)] += 1;
    chars[slot(rotation)] += n;
  }

  // (suggested rotation, confidence). Equal weights keep the first of 0,
  // 90, 180, 270.
  std::pair<int, double> decide() const {
    double total = 0;
    for (double w : weight) total += w;
    // Without votes this returns before the division by the total.
    if (!(total > 0)) return {0, 0};
    std::size_t best = 0;
    for (std::size_t i = 1; i < weight.size(); ++i)
      if (weight[i] > weight[best]) best = i;
    const double share = weight[best] / total;
    const double confidence = round4(clamp01(share));
    // Weights of 18 for 90 degrees and 6 for 0 give a share of 0.75; with 20 characters on two
    // lines, 90 is suggested. The confidence is returned even when the turn is withheld.
    const bool suggested = kRotations[best] != 0 && share >= 0.72 && chars[best] >= 12 &&
                           (lines[best] >= 2 || chars[best] >= 24);
    return {suggested ? kRotations[best] : 0, confidence};
  }
};

// Exactly one of the probe's rows: a turn and the orientation that shows it.
struct ProbeRow {
  int turn;
  int orientation;
};
constexpr ProbeRow kProbeRows[] = {{180, 3}, {270, 8}, {90, 6}};

}  // namespace

// The top edge from left to right corner gives the reading direction, and the left edge must agree
// with it, which rules out mirrored corners. One axis must be 1.5 times the other: (0.3, 0.1) is
// horizontal, (0.3, 0.25) gives none.
std::optional<int> classifyObservationRotationCw(const Observation& o) {
  const double dx = o.top_right.x - o.top_left.x;
  const double dy = o.top_right.y - o.top_left.y;
  if (std::hypot(dx, dy) < 0.008) return std::nullopt;
  if (std::fabs(dx) >= 1.5 * std::fabs(dy)) {
    const double rise = o.top_left.y - o.bottom_left.y;
    if (dx > 0 && rise >= -0.002) return 0;
    if (dx < 0 && rise <= 0.002) return 180;
    return std::nullopt;
  }
  if (std::fabs(dy) >= 1.5 * std::fabs(dx)) {
    const double run = o.top_left.x - o.bottom_left.x;
    // Text running down the page has its top side facing right, so its top-left corner lies right
    // of the bottom-left one. The 0.002 tolerates a nearly flat box.
    if (dy < 0 && run >= -0.002) return 270;
    if (dy > 0 && run <= 0.002) return 90;
    return std::nullopt;
  }
  return std::nullopt;
}

VisionPassResult runVisionHorizontalSinglePass(Recogniser& recogniser, const std::string& path,
                                               LocalePriorityMode mode) {
  VisionPassResult result;
  const bool detect_language = mode != LocalePriorityMode::european;
  auto supported = recogniser.supported_languages();
  std::vector<std::string> languages;
  if (supported && !supported->empty()) languages = buildOrderedLocales(*supported, mode);
  else languages = fallback_table(mode);

  auto observations = recogniser.read_file(path, languages, detect_language);
  if (!observations) {
    result.errorText = observations.error();
    return result;
  }
  RotationVote vote;
  for (const auto& o : *observations) {
    if (!o.text || o.text->empty()) continue;
    LineRecord line;
    line.text = *o.text;
    line.confidence = round4(static_cast<double>(o.confidence));
    // Left, top, right, bottom, with y flipped to run downward: y 0.7 and height 0.1 give top 0.2
    // and bottom 0.3.
    const double edges[4] = {o.x, 1 - (o.y + o.height), o.x + o.width, 1 - o.y};
    for (int i = 0; i < 4; ++i) line.box[i] = round4(clamp01(edges[i]));
    const auto n = static_cast<long>(nonWhitespaceCount(line.text));
    // Short or doubtful regions lose their vote but stay in the lines.
    if (n >= 2 && line.confidence >= 0.35)
      if (auto rotation = classifyObservationRotationCw(o)) vote.add(*rotation, line.confidence, n);
    result.lines.push_back(std::move(line));
  }
  result.ok = true;
  std::tie(result.suggestedRotationCw, result.orientationConfidence) = vote.decide();
  return result;
}

ProbeResult probeFallbackOrientationCw(Recogniser& recogniser, const std::string& path) {
  auto image = recogniser.decode(path);
  if (!image) return {};
  std::optional<int> best_turn;
  double best_score = 0;
  long best_chars = 0, best_lines = 0;
  for (const auto& row : kProbeRows) {
    auto observations = recogniser.read_image(*image, row.orientation);
    if (!observations || observations->empty()) continue;
    double score = 0;
    long chars = 0, lines = 0;
    for (const auto& o : *observations) {
      if (!o.text || o.text->empty()) continue;
      if (static_cast<double>(o.confidence) < 0.4) continue;
      // An undecided direction also differs from 0, so only text that is upright as shown counts.
      if (classifyObservationRotationCw(o) != 0) continue;
      const auto n = static_cast<long>(nonWhitespaceCount(*o.text));
      if (n < 2) continue;
      chars += n;
      lines += 1;
      score += static_cast<double>(o.confidence) * static_cast<double>(n);
    }
    // Strictly greater, so a tie keeps the earlier row and an orientation without counted text
    // cannot win.
    if (score > best_score) {
      best_turn = row.turn;
      best_score = score;
      best_chars = chars;
      best_lines = lines;
    }
  }
  if (best_turn && best_chars >= 12 && (best_lines >= 2 || best_chars >= 24)) return {*best_turn, 0.9};
  return {};
}

}  // namespace vision_ocr
