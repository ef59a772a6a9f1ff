#include <cstdio>

#include "lib/run.h"

int main(int argc, char** argv) {
  // Until the window exists, the program prints what it discovered and ends.
  struct NoShell : lib::DesktopShell {
    std::shared_ptr<lib::AppHandle> handle() override { return nullptr; }
    int run(lib::Dispatcher& d, const lib::ShellHandlers&) override {
      std::printf("Tessorin %s\ndata root: %s\nvault: %s\ninterpreter: %s\n", TESSORIN_VERSION,
                  d.app()->vault_root.c_str(), d.app()->get_db_path().c_str(), d.app()->python_path.c_str());
      return 0;
    }
  } shell;
  return lib::run(argc, argv, shell);
}
