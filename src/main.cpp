#include "lib/run.h"

int main(int argc, char** argv) {
  // Until the window exists, the program has no shell to run.
  struct NoShell : lib::DesktopShell {
    std::shared_ptr<lib::AppHandle> handle() override { return nullptr; }
    int run(lib::Dispatcher&, const lib::ShellHandlers&) override { return 0; }
  } shell;
  return lib::run(argc, argv, shell);
}
