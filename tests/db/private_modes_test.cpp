// The vault, its companion files and the evidence copied beside it are the
// user's alone under a desktop session's umask (022); the folders of the
// user's own choosing keep their modes.
#include <sys/stat.h>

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

}  // namespace
