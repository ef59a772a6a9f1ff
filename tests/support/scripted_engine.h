// Test support: a data root whose engine (`python3 -m core.cli`) runs a
// script the test writes, for driving the engine runner through real
// processes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace testsupport {

class ScriptedEngine {
 public:
  // `cli_body` becomes core/cli.py; it sees the arguments in sys.argv.
  explicit ScriptedEngine(const std::string& cli_body);
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path db_path() const { return dir_.path() / "out" / "vault" / "tessorin.db"; }
  static std::string python();

 private:
  TempDir dir_;
};

// Runs Python code with the engine's modules importable (from the checkout,
// writing no byte code); `args` follow in sys.argv, `input` is standard
// input. Answers standard output; a failed run fails the test.
std::string run_python(const std::string& code, const std::vector<std::string>& args = {},
                       const std::string& input = "");

}  // namespace testsupport
