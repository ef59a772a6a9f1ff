// A vault with one case, a home folder of its own and helpers for real
// files with chosen modification times.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cases/cases_fixture.h"
#include "support/temp_dir.h"

namespace folderstest {

namespace fs = std::filesystem;

// The unnamed stream is closed at the end of its statement, so the content is written before the
// time is set; a later flush would put the current time back. Missing parent folders are created
// and existing content is replaced.
inline void write_file(const fs::path& p, const std::string& content, std::int64_t mtime = 1700000000) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  // The first entry is the access time, which UTIME_OMIT leaves alone; the second is the
  // modification time in whole seconds.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime), 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// lstat reads a symbolic link's own time, not its target's. -1 means the path could not be
// examined, for instance because it is missing.
inline std::int64_t mtime_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

inline std::string content_of(const fs::path& p) { return testsupport::read_file(p); }

// Case "c1" named 张三诉李四, a home folder with Documents, a project
// folder outside the data root.
class FolderCase : public ::testing::Test {
 protected:
  // Members are built in this order: the paths need v, and HOME needs home.
  casetest::CaseVault v;
  fs::path home = v.tmp() / "home";
  fs::path src = v.tmp() / "nas/案件A";
  testsupport::ScopedEnv home_env{"HOME", home.string()};
  testsupport::ScopedEnv profile_env{"USERPROFILE", std::nullopt};
  testsupport::ScopedEnv xdg_env{"XDG_CONFIG_HOME", std::nullopt};

  // No project folder is bound here; a test that needs one calls bind_source.
  void SetUp() override {
    fs::create_directories(home / "Documents");
    fs::create_directories(src);
    v.add_case("c1", "张三诉李四");
  }
  // The path is pasted into the SQL text, so it must not contain a single quote.
  void bind_source(const fs::path& dir) const {
    v.exec("UPDATE cases SET source_dir = '" + dir.string() + "' WHERE id = 'c1'");
  }
  // Sets the column alone: no folder and no baseline is made.
  void bind_mirror(const fs::path& dir) const {
    v.exec("UPDATE cases SET local_mirror_dir = '" + dir.string() + "' WHERE id = 'c1'");
  }
  // NULL comes back as "<null>", which tells it from an empty text.
  std::string column(const std::string& col) const { return v.text("SELECT IFNULL(" + col + ", '<null>') FROM cases WHERE id = 'c1'"); }
  // An absent hash is stored as '' and an absent size as 0, not as NULL.
  void add_raw_file(const std::string& id, const std::string& path, const std::optional<std::string>& hash,
                    std::optional<std::int64_t> size) const {
    v.exec("INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash, file_size) VALUES ('" + id +
           "', 'c1', 'f', '" + path + "', " + "'" + hash.value_or("") + "', " +
           std::to_string(size.value_or(0)) + ")");
  }
  std::string raw_path(const std::string& id) const {
    return v.text("SELECT file_rel_path FROM raw_files WHERE id = '" + id + "'");
  }
};

}  // namespace folderstest
