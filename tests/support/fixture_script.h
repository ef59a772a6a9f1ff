// Test support: fixtures drawn at test time by a script of tests/fixtures.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// Runs `program` with the fixture script `script` (relative to
// tests/fixtures) and `out_dir` as its arguments, standard input empty.
// Returns whether it succeeded; a failure is reported with its standard
// error to the running test.
bool run_fixture_script(const std::string& program, const std::string& script, const std::filesystem::path& out_dir);

}  // namespace testsupport
