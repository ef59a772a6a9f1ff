/*
 * Runs the OCR tool, or another program, as a child process and gathers its exit code and both
 * output streams into an OcrRun. run_vision_ocr finds the tool, lets run_program do the work and
 * then parses standard output line by line. A child that cannot be started or collected fails the
 * calling test without throwing, and the caller gets an OcrRun still at its defaults.
 */
#include "support/ocr_pages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "proc_util/io.h"
#include "proc_util/process.h"
#include "support/fixture_script.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"

namespace testsupport {

const std::filesystem::path& ocr_pages() {
  static TempDir dir;
  // Both statics are set up once, `dir` first, so later calls reuse the drawn pages. A failed
  // drawing is remembered too and fails each test that asks for them.
  static const bool drawn = run_fixture_script("bash", "vision_ocr/make_pages.sh", dir.path());
  EXPECT_TRUE(drawn) << "the OCR test pages could not be drawn";
  return dir.path();
}

std::string vision_ocr_tool() {
  if (const char* tool = std::getenv("TS_VISION_OCR")) return tool;
  const char* build = std::getenv("TESSORIN_BUILD_DIR");
  return std::string(build ? build : ".") + "/ts-vision-ocr";
}

OcrRun run_program(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& env,
                   std::optional<std::uint64_t> address_space) {
  proc_util::Command cmd =
      address_space ? with_address_space_limit(program, *address_space) : proc_util::Command(program);
  // Appended, not assigned: with a limit, args already holds "--as=N", "--" and the program.
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.env_add = env;
  cmd.in = proc_util::Stdio::Null;
  cmd.out = cmd.err = proc_util::Stdio::Pipe;
  OcrRun run;
  auto child = proc_util::spawn(cmd);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error());
  if (!child) return run;
  auto out = proc_util::collect(*child, "");
  EXPECT_TRUE(out.has_value());
  if (!out) return run;
  run.code = out->status.code;
  run.out = out->out;
  run.err = out->err;
  return run;
}

OcrRun run_vision_ocr(const std::vector<std::string>& args, std::optional<std::uint64_t> address_space) {
  OcrRun run = run_program(vision_ocr_tool(), args, {}, address_space);
  std::istringstream lines(run.out);
  // With exceptions off, a line that is not JSON becomes a discarded value, so the records still
  // match the lines one to one.
  for (std::string line; std::getline(lines, line);) run.records.push_back(util::Json::parse(line, nullptr, false));
  return run;
}

}  // namespace testsupport
