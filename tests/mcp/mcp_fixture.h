// Test support for the MCP client configurations: a temporary home whose
// configuration and data folders lie inside it, so that nothing of the real
// account is read or written.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "util/json.h"

namespace mcptest {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using util::Json;

class HomeTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  fs::path home = tmp / "home";
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv profile_env{"USERPROFILE", std::nullopt};
  ScopedEnv config_env{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv data_env{"XDG_DATA_HOME", (tmp / "data").string()};
  ScopedEnv data_dirs_env{"XDG_DATA_DIRS", (tmp / "sysdata").string()};

  void SetUp() override { fs::create_directories(home); }

  // Writes `content` under the home folder (parents created).
  fs::path put(const std::string& rel, const std::string& content) const {
    return tmp.write("home/" + rel, content);
  }
  fs::path mkdir(const std::string& rel) const {
    fs::create_directories(home / rel);
    return home / rel;
  }
  std::string read(const std::string& rel) const { return testsupport::read_file(home / rel); }
  bool exists(const std::string& rel) const { return fs::exists(home / rel); }
  // The file's JSON, or a discarded value.
  Json json_at(const std::string& rel) const { return util::parse_json_lenient(read(rel)); }
};

inline unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

}  // namespace mcptest
