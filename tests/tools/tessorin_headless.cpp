// The headless driver: the real program without a window, driven by JSON
// lines on standard input (see lib/headless_shell.h).
#include <iostream>

#include "lib/headless_shell.h"
#include "lib/run.h"

int main(int argc, char** argv) {
  lib::HeadlessShell shell(std::cin, std::cout);
  lib::end_process(lib::run(argc, argv, shell));
}
