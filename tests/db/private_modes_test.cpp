// The vault, its companion files and the evidence copied beside it are the
// user's alone under a desktop session's umask (022); the folders of the
// user's own choosing keep their modes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "import/import_fixture.h"
#include "support/headless_driver.h"

namespace {

using importtest::EngineRoot;
using testsupport::ScopedUmask;
using testsupport::TempDir;
namespace fs = std::filesystem;

// The permission bits, or -1 when nothing is there.
int mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Writes one row through `conn`, so that the -wal and -shm files exist while
// it stays open.
void write_row(db::Connection& conn) {
  auto r = conn.exec("INSERT INTO cases (id, name) VALUES (lower(hex(randomblob(6))), 'held')");
  ASSERT_TRUE(r) << r.error();
}

TEST(PrivateModes, VaultFilesAndRunFoldersAreCreatedOwnerOnlyUnderUmask022) {
  ScopedUmask mask(022);
  EngineRoot e;  // the vault made through db::open_conn
  EXPECT_EQ(mode_of(e.root() / "out"), 0700);
  EXPECT_EQ(mode_of(e.db_path()), 0600);
  auto conn = db::open_conn(e.db_path());
  ASSERT_TRUE(conn) << conn.error();
  write_row(*conn);
  for (const char* suffix : {"-wal", "-shm"}) EXPECT_EQ(mode_of(e.db_path().string() + suffix), 0600) << suffix;

  const auto src = e.write("借款说明.txt", "原告：李四\n");
  auto outcome = sidecar::run_single_item(e.request(src, e.office_runner()), importtest::Recorder().fn());
  ASSERT_NE(importtest::as<sidecar::ItemCompleted>(outcome), nullptr);
  EXPECT_EQ(mode_of(db::vault_runs_folder(e.db_path(), e.root())), 0700);

  // A vault outside `out`: a new folder for it is private, the file too.
  TempDir elsewhere;
  const fs::path db = elsewhere / "new/v.db";
  ASSERT_TRUE(db::ensure_schema(db, e.root()));
  EXPECT_EQ(mode_of(elsewhere / "new"), 0700);
  EXPECT_EQ(mode_of(db), 0600);
}

TEST(PrivateModes, StartUpNarrowsTheVaultAndLeavesTheUsersFoldersUnderUmask022) {
  ScopedUmask mask(022);
  EngineRoot e;
  TempDir other;
  const fs::path shared = other / "shared";  // the folder a vault path outside `out` names
  const fs::path db = shared / "v.db";
  ASSERT_TRUE(db::ensure_schema(db, e.root()));
  auto held = db::open_conn(db);  // an engine process holding the vault open
  ASSERT_TRUE(held) << held.error();
  write_row(*held);
  fs::create_directories(shared / "runs/c1");
  const fs::path inner = other.write("shared/runs/c1/page.json", "{}");
  const fs::path project = e.write("起诉状.txt", "原告");

  // Left behind by an earlier version.
  for (const fs::path& p : {e.root(), e.root() / "out", shared, shared / "runs", project.parent_path()})
    fs::permissions(p, static_cast<fs::perms>(0755));
  for (const std::string& p : {db.string(), db.string() + "-wal", db.string() + "-shm", inner.string(), project.string()})
    fs::permissions(p, static_cast<fs::perms>(0644));

  auto cmd = testsupport::headless_command(e.root());
  cmd.env("TESSORIN_DB_PATH", db.string());
  auto run = testsupport::run_headless(cmd, {{{"cmd", "list_cases"}, {"args", util::Json::object()}}});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

  struct Want {
    fs::path path;
    int mode;
  };
  const Want wants[] = {
      {e.root() / "out", 0700},
      {shared / "runs", 0700},
      {db, 0600},
      {db.string() + "-wal", 0600},
      {db.string() + "-shm", 0600},
      {e.root(), 0755},                // the data root itself
      {shared, 0755},                  // the folder the vault path names
      {inner, 0644},                   // inside a closed folder: no walk
      {project.parent_path(), 0755},   // the user's own folder
      {project, 0644},
  };
  for (const auto& w : wants) EXPECT_EQ(mode_of(w.path), w.mode) << w.path;
}

// A link in place of `out`, of a level on the way to the vault, of `runs` or
// of the vault file leads to the user's own folders and files: start-up
// leaves them as they are and names the link once.
TEST(PrivateModes, StartUpLeavesWhatALinkInPlaceOfAPrivateFolderOrTheVaultLeadsTo) {
  ScopedUmask mask(022);
  EngineRoot e;  // the engine's schema for the vaults made here
  const fs::path db_rel = "out/vault/tessorin.db";
  for (const char* link_rel : {"out", "out/vault", "out/vault/runs", "out/vault/tessorin.db"}) {
    SCOPED_TRACE(link_rel);
    TempDir root, user;
    const fs::path link = root / link_rel, target = user / "target";
    // The vault lies under the link's target when the link stands in for it
    // or for a folder on its way.
    const fs::path beneath = db_rel.lexically_relative(link_rel);
    const bool under = *beneath.begin() != "..";
    const fs::path vault = !under ? root / db_rel : beneath == "." ? target : target / beneath;
    fs::create_directories(link.parent_path());
    if (vault != target) fs::create_directories(target);
    fs::create_directories(vault.parent_path());
    ASSERT_TRUE(db::ensure_schema(vault, e.root()));
    fs::create_symlink(target, link);
    const fs::path runs = vault.parent_path() / "runs";
    if (!fs::exists(fs::symlink_status(runs))) fs::create_directory(runs);
    // Left wider by an earlier version where they are the program's own.
    if (!fs::is_symlink(root / "out")) fs::permissions(root / "out", static_cast<fs::perms>(0755));
    if (!under) fs::permissions(vault, static_cast<fs::perms>(0644));

    // The user's tree, as the user keeps it.
    std::map<fs::path, int> before{{user.path(), 0755}};
    for (const auto& entry : fs::recursive_directory_iterator(user.path())) {
      const int mode = entry.is_directory() ? 0755 : 0644;
      fs::permissions(entry.path(), static_cast<fs::perms>(mode));
      before[entry.path()] = mode;
    }
    fs::permissions(user.path(), static_cast<fs::perms>(0755));

    auto run = testsupport::run_headless(root.path(), {{{"cmd", "list_cases"}, {"args", util::Json::object()}}});
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_EQ(run.answers("list_cases").size(), 1u) << run.stdout_text;
    for (const auto& [path, mode] : before) EXPECT_EQ(mode_of(path), mode) << path;

    const std::string note = "tessorin: " + link.string() + " is a symbolic link; its mode is left as it is\n";
    const auto& err = run.stderr_text;
    EXPECT_NE(err.find(note), std::string::npos) << err;
    EXPECT_EQ(err.find("symbolic link"), err.rfind("symbolic link")) << "named once\n" << err;
    if (!under) {
      EXPECT_EQ(mode_of(vault), 0600) << "the vault itself is still narrowed";
    }
    if (std::string(link_rel) != "out") {
      EXPECT_EQ(mode_of(root / "out"), 0700);
    }
  }
}

// Opens the FIFO for writing now and then from the moment it is due, so that
// a reader stuck on it gets its end: `fired` says the reader hung.
class FifoRelease {
 public:
  FifoRelease(fs::path fifo, std::chrono::seconds due) : thread_([this, fifo, due] {
    const auto start = std::chrono::steady_clock::now();
    while (!done_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (std::chrono::steady_clock::now() - start < due) continue;
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        fired_ = true;
        ::close(fd);
      }
    }
  }) {}
  ~FifoRelease() {
    done_ = true;
    thread_.join();
  }
  bool fired() const { return fired_; }

 private:
  std::atomic<bool> done_{false}, fired_{false};
  std::thread thread_;
};

// A FIFO at tessorin.db-journal hung start-up, and a hard link at -journal,
// -wal or -shm to a user's file narrowed that file to 0600 (and SQLite would
// have overwritten it). The vault opens only when each companion that exists
// is a regular file with one name; the database file itself stays 0600
// whatever its number of names, named once on standard error.
TEST(PrivateModes, CompanionFifoOrSecondNameIsRefusedAndTheUsersFileKeepsItsMode) {
  ScopedUmask mask(022);
  struct Case {
    std::string suffix;
    bool fifo;
    std::string refusal;  // after the companion's path; empty: the vault opens
    int user_mode;        // of the user's file afterwards
  };
  const Case cases[] = {
      {"-journal", true, " 不是普通文件", -1},
      {"-wal", true, " 不是普通文件", -1},
      {"-journal", false, " 另有 1 个文件名（硬链接）", 0644},
      {"-wal", false, " 另有 1 个文件名（硬链接）", 0644},
      {"-shm", false, " 另有 1 个文件名（硬链接）", 0644},
      {"", false, "", 0600},  // the database itself: still the owner's alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.fifo ? "FIFO at " : "second name at ") + c.suffix);
    EngineRoot e;
    TempDir user;
    const fs::path at = e.db_path().string() + c.suffix;
    const fs::path mine = user.write("mine.db", "the user's own file");
    fs::permissions(mine, static_cast<fs::perms>(0644));
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
    } else {
      if (c.suffix.empty()) fs::copy_file(e.db_path(), mine, fs::copy_options::overwrite_existing);
      fs::remove(at);
      ASSERT_EQ(::link(mine.c_str(), at.c_str()), 0);
    }
    std::optional<FifoRelease> release;
    if (c.fifo) release.emplace(at, std::chrono::seconds(30));

    auto run = testsupport::run_headless(e.root(), {{{"cmd", "list_cases"}, {"args", util::Json::object()}}});
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    if (release) {
      const bool hung = release->fired();
      release.reset();
      EXPECT_FALSE(hung) << "start-up waited on the FIFO";
    }
    util::Json answer;
    for (const auto& l : run.lines)
      if (l.value("cmd", "") == "list_cases") answer = l;
    if (c.refusal.empty()) {
      EXPECT_EQ(answer["ok"], true) << answer.dump();
      const std::string note = "tessorin: " + e.db_path().string() + " has 2 names; it is kept readable by its owner alone\n";
      EXPECT_NE(run.stderr_text.find(note), std::string::npos) << run.stderr_text;
      EXPECT_EQ(run.stderr_text.find(note), run.stderr_text.rfind(note)) << "named once";
    } else {
      EXPECT_EQ(answer["ok"], false) << answer.dump();
      EXPECT_EQ(answer["answer"], "打开数据库失败: " + at.string() + c.refusal);
    }
    if (!c.fifo) {
      EXPECT_EQ(mode_of(mine), c.user_mode);
      if (!c.suffix.empty()) {
        EXPECT_EQ(testsupport::read_file(mine), "the user's own file");
      }
    }
  }
}

}  // namespace
