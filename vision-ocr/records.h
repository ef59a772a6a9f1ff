// The command line and the output records of ts-vision-ocr: every line on
// standard output is one compact JSON object followed by a newline.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace vision_ocr {

using Record = nlohmann::json;

inline constexpr const char* kUsage = "Usage: ts-vision-ocr [--probe] [--direction ltr|vertical_rl] <image_path ...>\n";
inline constexpr const char* kFallbackLine = "{\"ok\":false,\"error\":\"json_serialize_failed\"}\n";
inline constexpr const char* kEngine = "apple_vision";
inline constexpr const char* kLiveEngine = "apple_vision_live";

// What the arguments after the program name ask for.
struct CommandLine {
  enum class Kind { usage, probe, images } kind = Kind::usage;
  bool vertical = false;            // the last direction given is "vertical_rl"
  std::vector<std::string> paths;   // in order, repeats kept
};
CommandLine parse_command_line(const std::vector<std::string>& args);

// x * 10000 rounded half away from zero, divided by 10000.
double round4(double x);

struct LineRecord {
  std::string text;
  double confidence = 0;
  double box[4] = {0, 0, 0, 0};  // left, top, right, bottom as rounded fractions
};

Record line_json(const LineRecord& line);
Record success_record(const std::string& path, bool live, long width, long height, int rotation_cw,
                      double orientation_confidence, const std::vector<LineRecord>& lines);
Record failure_record(const std::string& path, const std::string& error, int rotation_cw,
                      double orientation_confidence);
Record missing_file_record(const std::string& path);
Record capability_record(bool vertical_live_text, const std::vector<std::string>& languages);

// The line writeJsonLine prints for `record`, newline included: the compact
// JSON of a valid object (text that is not UTF-8 has its bad bytes
// replaced), else the fallback line.
std::string json_line(const Record& record);
// Writes json_line(record) to standard output unbuffered: the object, then
// the newline, or the fallback line in one write. Never fails.
void writeJsonLine(const Record& record);

}  // namespace vision_ocr
