// The headless driver: the real program without a window, driven by JSON
// lines on standard input (see lib/headless_shell.h). With
// TESSORIN_FAKE_CAPTURE naming a capture script (court_audio/fake_capture.h)
// live sessions capture from that script instead of the sound server.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "court_audio/fake_capture.h"
#include "court_audio/host_choice.h"
#include "lib/headless_shell.h"
#include "lib/run.h"

namespace {

void install_fake_capture(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  auto script = court_audio::fake_script_from_json(util::parse_json_lenient(text.str()));
  if (!in || !script) {
    std::fprintf(stderr, "unreadable capture script: %s\n", path);
    std::exit(2);
  }
  court_audio::set_default_capture_host_factory(
      [s = *script] { return std::make_shared<court_audio::FakeCaptureHost>(s); });
}

}  // namespace

int main(int argc, char** argv) {
  // The C library's locale from the environment, as GTK sets it in the
  // desktop program.
  std::setlocale(LC_ALL, "");
  if (const char* script = std::getenv("TESSORIN_FAKE_CAPTURE"); script && *script) install_fake_capture(script);
  lib::HeadlessShell shell(std::cin, std::cout);
  lib::end_process(lib::run(argc, argv, shell));
}
