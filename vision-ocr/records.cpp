/*
 * Parses the arguments, builds the JSON records and prints each as a single line on standard
 * output. The builders only assemble values; json_line checks the whole tree before serialising it
 * and substitutes a fixed line when it cannot be written, so a reader of the output gets a line
 * for each record handed over. The bytes go straight to the file descriptor, without stdio
 * buffering.
 */
#include "records.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <string_view>

#include "text_measures.h"

#ifndef TS_VISION_OCR_ARCH
#define TS_VISION_OCR_ARCH "unknown"
#endif

namespace vision_ocr {

namespace {

// Changes only the bytes A to Z, so UTF-8 sequences pass through intact and the locale has no
// effect.
std::string lower_ascii(std::string s) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

bool is_trimmed_space(char32_t c) { return is_whitespace_or_newline(c); }

// Only text, integers, finite numbers, booleans, lists and maps are valid.
bool valid_json_object(const Record& v) {
  // JSON has no NaN or infinity, and the library would write null for them. Because the check
  // recurses, one such number in a line's box rejects the whole record.
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_array() || v.is_object()) {
    for (const auto& item : v)
      if (!valid_json_object(item)) return false;
    return true;
  }
  return !v.is_binary() && !v.is_discarded();
}

// One write may take only part of the bytes, so the loop sends the remainder and retries after a
// signal. Any other error ends it without a report.
void write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine cl;
  if (args.empty()) return cl;
  // Recognised only as the first argument, and whatever follows it is ignored.
  if (args[0] == "--probe") {
    cl.kind = CommandLine::Kind::probe;
    return cl;
  }
  cl.kind = CommandLine::Kind::images;
  std::string direction = "ltr";
  const std::string prefix = "--direction=";
  for (std::size_t i = 0; i < args.size();) {
    // As the last argument, without a value, this word is taken as a path. When a direction is
    // given more than once, the last one counts.
    if (args[i] == "--direction" && i + 1 < args.size()) {
      direction = lower_ascii(trim_scalars(args[i + 1], is_trimmed_space));
      i += 2;
    } else if (args[i].starts_with(prefix)) {
      direction = lower_ascii(args[i].substr(prefix.size()));
      i += 1;
    } else {
      cl.paths.push_back(args[i]);
      i += 1;
    }
  }
  // Any other direction, including an unknown word, means horizontal.
  cl.vertical = direction == "vertical_rl";
  return cl;
}

// Four decimals, halves away from zero: 0.87654 becomes 0.8765.
double round4(double x) { return std::round(x * 10000.0) / 10000.0; }

Record line_json(const LineRecord& line) {
  return Record{{"text", line.text},
                {"confidence", line.confidence},
                {"bbox", {line.box[0], line.box[1], line.box[2], line.box[3]}}};
}

// The live flag sets both the engine name and already_ordered, so the two cannot disagree. A page
// without text still gets an empty list of lines.
Record success_record(const std::string& path, bool live, long width, long height, int rotation_cw,
                      double orientation_confidence, const std::vector<LineRecord>& lines) {
  Record out = Record::array();
  for (const auto& l : lines) out.push_back(line_json(l));
  return Record{{"path", path},
                {"ok", true},
                {"engine", live ? kLiveEngine : kEngine},
                {"already_ordered", live},
                {"width", width},
                {"height", height},
                {"suggested_rotation_cw", rotation_cw},
                {"orientation_confidence", orientation_confidence},
                {"lines", std::move(out)}};
}

// Carries no width or height, but keeps the rotation, which the probe may have found even though
// the pass failed.
Record failure_record(const std::string& path, const std::string& error, int rotation_cw,
                      double orientation_confidence) {
  return Record{{"path", path},
                {"ok", false},
                {"engine", kEngine},
                {"error", error.empty() ? std::string("vision_perform_failed") : error},
                {"suggested_rotation_cw", rotation_cw},
                {"orientation_confidence", orientation_confidence},
                {"lines", Record::array()}};
}

Record missing_file_record(const std::string& path) {
  return Record{{"path", path}, {"ok", false}, {"engine", kEngine}, {"error", "file_not_found"}, {"lines", Record::array()}};
}

Record capability_record(bool vertical_live_text, const std::vector<std::string>& languages) {
  return Record{{"ok", true},
                {"version", 3},
                {"engine", kEngine},
                {"arch", TS_VISION_OCR_ARCH},
                {"revision3_multilingual", true},
                {"vertical_live_text", vertical_live_text},
                {"auto_orientation", true},
                {"languages_count", languages.size()},
                {"languages", languages}};
}

std::string json_line(const Record& record) {
  if (!record.is_object() || !valid_json_object(record)) return kFallbackLine;
  try {
    // Invalid UTF-8 is replaced instead of throwing. With indent -1 and newlines in text escaped,
    // the record stays on one line.
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  } catch (const std::exception&) {
    return kFallbackLine;
  }
}

void writeJsonLine(const Record& record) {
  const std::string line = json_line(record);
  if (line == kFallbackLine) {
    write_all(line);
    return;
  }
  // A line other than the fallback ends in the newline json_line added, so dropping one byte
  // leaves exactly the record.
  write_all(std::string_view(line).substr(0, line.size() - 1));
  write_all("\n");
}

}  // namespace vision_ocr
