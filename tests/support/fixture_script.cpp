/*
 * Runs a fixture script as a child process and reports a failed start or an unsuccessful exit as a
 * non-fatal test failure, so a caller that needs the drawn files must check the result itself.
 */
#include "support/fixture_script.h"

#include <gtest/gtest.h>

#include "proc_util/io.h"
#include "proc_util/process.h"

namespace testsupport {

bool run_fixture_script(const std::string& program, const std::string& script, const std::filesystem::path& out_dir) {
  proc_util::Command cmd(program);
  cmd.arg((std::filesystem::path(TESSORIN_TEST_FIXTURES) / script).string()).arg(out_dir.string());
  cmd.in = proc_util::Stdio::Null;
  cmd.out = cmd.err = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(cmd);
  EXPECT_TRUE(child.has_value()) << script << ": " << (child ? "" : child.error());
  // EXPECT_TRUE does not leave the function.
  if (!child) return false;
  auto out = proc_util::collect(*child, "");
  EXPECT_TRUE(out && out->status.success()) << script << ": " << (out ? out->err : out.error());
  return out && out->status.success();
}

}  // namespace testsupport
