/*
 * Gives tests Python code to run in real processes. ScriptedEngine lays out a small `core` package
 * around the test's script, while run_python runs code directly against the checkout's modules and
 * collects its output.
 */
#include "support/scripted_engine.h"

#include <gtest/gtest.h>

#include "proc_util/io.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace testsupport {

ScriptedEngine::ScriptedEngine(const std::string& cli_body) {
  // The empty file makes `core` a regular package.
  dir_.write("core/__init__.py", "");
  dir_.write("core/cli.py", "import json, os, sys, time\n" + cli_body + "\n");
}

// The system interpreter starts several times faster than a version-manager shim.
std::string ScriptedEngine::python() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

std::string run_python(const std::string& code, const std::vector<std::string>& args, const std::string& input) {
  proc_util::Command cmd(ScriptedEngine::python());
  // The JSON dump quotes and escapes the path, so it reads as a Python string literal.
  cmd.arg("-c").arg("import sys; sys.path.insert(0, " + util::Json(source_dir().string()).dump() + ")\n" + code);
  for (const auto& a : args) cmd.arg(a);
  cmd.env("PYTHONDONTWRITEBYTECODE", "1");
  cmd.in = cmd.out = cmd.err = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(cmd);
  EXPECT_TRUE(child) << child.error();
  if (!child) return "";
  auto out = proc_util::collect(*child, input);
  EXPECT_TRUE(out && out->status.success()) << (out ? out->err : out.error());
  // Output is returned even after a failed exit.
  return out ? out->out : "";
}

}  // namespace testsupport
