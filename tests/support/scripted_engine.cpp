#include "support/scripted_engine.h"

namespace testsupport {

ScriptedEngine::ScriptedEngine(const std::string& cli_body) {
  dir_.write("core/__init__.py", "");
  dir_.write("core/cli.py", "import json, os, sys, time\n" + cli_body + "\n");
}

// The system interpreter starts several times faster than a version-manager shim.
std::string ScriptedEngine::python() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

}  // namespace testsupport
