// The tool's main decisions: which readings an image gets, which result is
// kept and which record is printed.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "live_text.h"
#include "recognition.h"
#include "records.h"

namespace vision_ocr {

// What one run reads images with.
struct Readers {
  Recogniser* recogniser = nullptr;
  PageReader* live_text = nullptr;  // null: no whole-page reader on this machine
  // Whether anything (a file or a folder) exists at the path as passed.
  std::function<bool(const std::string&)> exists;
  // Pixel width and height of the file's first image; (0, 0) when unreadable.
  std::function<std::pair<long, long>(const std::string&)> pixel_size;
};

// The one record of the image at `path`.
Record process_image(const Readers& readers, const std::string& path, bool vertical);

// Runs a whole command line: the capability line (languages: the
// recogniser's, empty when it cannot tell), or one record per image handed
// to `write`. Returns the exit status; the usage text goes to `usage`.
// `readers` is asked for only when an image or the probe needs it.
int run_tool(const CommandLine& command, const std::function<Readers&()>& readers,
             const std::function<void(const Record&)>& write, const std::function<void()>& usage);

}  // namespace vision_ocr
