#include "lib/run.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace lib {

int run(int, char**) {
  const char* root = std::getenv("TESSORIN_VAULT_ROOT");
  std::printf("Tessorin %s\ndata root: %s\n", TESSORIN_VERSION, root ? root : TESSORIN_SOURCE_DIR);
  return 0;
}

}  // namespace lib
