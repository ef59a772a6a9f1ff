#include "lib/commands.h"

namespace lib {

CommandTable build_command_table() {
  CommandTable table;
  return table;
}

}  // namespace lib
