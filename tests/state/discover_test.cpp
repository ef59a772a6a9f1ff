/*
 * Runs the start-up path discovery on throwaway folder trees and checks which data root, database
 * and Python interpreter it picks, and when it copies the shipped runtime into the data root.
 * Install lays out a fake program and home folder and passes them on as DiscoveryInputs, while
 * scoped guards replace the environment variables. Most copy tests share one pattern: discover
 * once, plant a marker file that the runtime lacks, change something, discover again. A marker
 * still there means that no copy ran, since a copy replaces the folder. The last test goes through
 * AppState and checks the settings it loads.
 */
#include <climits>

#include <chrono>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "proc_util/io.h"
#include "proc_util/process.h"
#include "state/app_state.h"
#include "state/discover.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// A program installed at <base>/app/bin/tessorin with its runtime at
// <base>/app/bin/runtime, and a home folder at <base>/home.
struct Install {
  // Members are initialised in this order and later paths build on earlier ones, so base must stay
  // first and home must come before home_env.
  TempDir base;
  fs::path exe = base / "app/bin/tessorin";
  fs::path runtime = base / "app/bin/runtime";
  fs::path home = base / "home";
  fs::path root = home / "Library/Application Support/Tessorin";
  // HOME decides where the data root lies, so this keeps the tests out of the real user's folder.
  // The two guards below it clear overrides that the caller's environment may hold.
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv no_root{"TESSORIN_VAULT_ROOT", std::nullopt};
  ScopedEnv no_db{"TESSORIN_DB_PATH", std::nullopt};

  Install() {
    // Each sentinel holds its own path after "v1 ", so a test can tell from the text that the
    // right file was copied, and can easily make one of another size.
    for (const char* rel : state::kRuntimeSentinels) base.write(("app/bin/runtime/" + std::string(rel)), "v1 " + std::string(rel));
    base.write("app/bin/runtime/core/extra.py", "x");
    base.write("app/bin/runtime/runtime_stamp.txt", "0.6.6-a\n");
    fs::create_directories(home);
  }
  // No checkout exists at that path and no system interpreter is named, so the result does not
  // depend on what the test machine has installed.
  state::DiscoveryInputs inputs() const { return {exe, base / "no-checkout", base.path(), std::nullopt}; }
  state::DiscoveredPaths discover() const { return state::discover_paths(inputs()); }
};

TEST(Discovery, RuntimeFolderCopiedIntoHomeDataRoot) {
  // Under 022 a plainly created folder would get mode 755, so the owner-only check on "out" below
  // shows that discovery narrows the mode itself.
  testsupport::ScopedUmask mask(022);
  Install in;
  in.base.write("app/bin/runtime/python/bin/python3", "#!");
  in.base.write("app/bin/runtime/core/.DS_Store", "junk");
  in.base.write("app/bin/runtime/core/__pycache__/query.cpython-311.pyc", "junk");
  fs::create_symlink("/etc/passwd", in.runtime / "core/link.py");
  auto p = in.discover();
  EXPECT_EQ(p.vault_root, in.root);
  EXPECT_EQ(p.db_path, in.root / "out/vault/tessorin.db");
  EXPECT_EQ(p.python_path, in.runtime / "python/bin/python3");
  EXPECT_TRUE(fs::is_directory(in.root / "out/vault"));
  EXPECT_EQ(fs::status(in.root / "out").permissions(), fs::perms::owner_all) << "the vault's folder is the user's alone";
  EXPECT_EQ(testsupport::read_file(in.root / "core/extra.py"), "x");
  EXPECT_EQ(testsupport::read_file(in.root / ".runtime_stamp"), "0.6.6-a\n");
  EXPECT_FALSE(fs::exists(in.root / "core/.DS_Store"));
  EXPECT_FALSE(fs::exists(in.root / "core/__pycache__"));
  // exists() on a path follows links, so symlink_status is asked about the link itself; a copied
  // link would show even if its target were absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(in.root / "core/link.py")));
}

TEST(Discovery, CopySkippedOnlyWhenStampAndSentinelsAgree) {
  struct Case {
    const char* name;
    std::function<void(Install&)> change;
    bool copies;
  };
  // Stamps are compared after trimming, so the stored "  0.6.6-a" equals the runtime's "0.6.6-a"
  // with its newline. The hand-changed query.py has 15 bytes against 16 in the runtime, so its
  // size forces a copy although the stamps agree.
  const Case cases[] = {
      {"equal after trimming", [](Install& in) { in.base.write("home/Library/Application Support/Tessorin/.runtime_stamp", "  0.6.6-a"); }, false},
      {"other stamp", [](Install& in) { in.base.write("home/Library/Application Support/Tessorin/.runtime_stamp", "0.6.5"); }, true},
      {"sentinel of another size", [](Install& in) { in.base.write("home/Library/Application Support/Tessorin/core/query.py", "changed by hand"); }, true},
      {"sentinel missing in root", [](Install& in) { fs::remove(in.root / "engines/vlm-scan-transcription/scripts/local_ocr.py"); }, true},
      {"sentinel missing in runtime", [](Install& in) {
         // The size check needs the file on both sides: once it is gone from the runtime, the
         // differing copy in the data root no longer counts.
         fs::remove(in.runtime / "core/semantic.py");
         in.base.write("home/Library/Application Support/Tessorin/core/semantic.py", "any size at all");
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install in;
    in.discover();
    in.base.write("home/Library/Application Support/Tessorin/core/marker", "left by the last copy");
    c.change(in);
    in.discover();
    EXPECT_EQ(fs::exists(in.root / "core/marker"), !c.copies);
    if (c.copies) {
      EXPECT_EQ(testsupport::read_file(in.root / ".runtime_stamp"), "0.6.6-a\n");
      EXPECT_EQ(testsupport::read_file(in.root / "core/query.py"), "v1 core/query.py");
    }
  }
}

// The real engine tree, with the sentinels it does not hold yet filled in:
// once copied, a start with equal stamps writes no file at all.
TEST(Discovery, SecondPackagedStartWithCurrentCopyCopiesNothing) {
  Install in;
  // Install has already written the sentinels, so overwrite_existing is needed: without it
  // fs::copy throws at the first file that is there.
  for (const char* folder : {"core", "engines"})
    fs::copy(testsupport::source_dir() / folder, in.runtime / folder,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  in.discover();
  ASSERT_EQ(testsupport::read_file(in.root / ".runtime_stamp"), "0.6.6-a\n");

  // Back-date every copied file: a second copy would give it a new time.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(48);
  std::vector<fs::path> files{in.root / ".runtime_stamp"};
  for (const char* folder : {"core", "engines"})
    for (const auto& e : fs::recursive_directory_iterator(in.root / folder))
      if (e.is_regular_file()) files.push_back(e.path());
  ASSERT_GT(files.size(), state::kRuntimeSentinels.size());
  // Only times change here, not sizes or stamps, so the skipped copy below also shows that file
  // times play no part in the decision.
  for (const auto& f : files) fs::last_write_time(f, long_ago);
  in.base.write("home/Library/Application Support/Tessorin/engines/marker", "left by the last copy");

  in.discover();
  for (const auto& f : files) EXPECT_EQ(fs::last_write_time(f), long_ago) << f;
  EXPECT_TRUE(fs::exists(in.root / "engines/marker"));
}

// Writes the runtime's stamp as the build makes it (src/state/runtime_stamp.cmake)
// from the runtime's own core/ and engines/; the stamp written.
std::string make_stamp(const Install& in) {
  // The -D definitions must come before -P, because CMake runs the script with the variables set
  // up to that point.
  proc_util::Command cmd(TESSORIN_CMAKE_COMMAND);
  cmd.arg("-DSOURCE_DIR=" + in.runtime.string()).arg("-DVERSION=0.6.6");
  cmd.arg("-DOUTPUT=" + (in.runtime / "runtime_stamp.txt").string());
  cmd.arg("-P").arg(std::string(TESSORIN_SOURCE_DIR) + "/src/state/runtime_stamp.cmake");
  cmd.err = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(cmd);
  EXPECT_TRUE(child) << child.error();
  // ASSERT macros return no value and cannot be used in a function that returns a string, hence
  // EXPECT above and this explicit return.
  if (!child) return "";
  auto done = proc_util::collect(*child, "");
  EXPECT_TRUE(done && done->status.success()) << (done ? done->err : done.error());
  return testsupport::read_file(in.runtime / "runtime_stamp.txt");
}

// The entry files the sentinels name keep their size while the code behind
// them changes: the stamp digests every engine file, so any change to one
// refreshes the data root's copy, and nothing else does.
TEST(Discovery, StampFollowsEveryEngineFile) {
  const std::string module = "core/case_rules/names.py";
  struct Case {
    const char* name;
    std::function<void(Install&)> change;
    bool copies;
  };
  const Case cases[] = {
      {"a module inside a package, same size", [&](Install& in) {
         std::string text = testsupport::read_file(in.runtime / module);
         // Overwrites one letter, so "one space" becomes "ane space" and the size stays the same:
         // only a digest of the content can notice. The module must contain these words, since the
         // index comes straight from find.
         text[text.find("one space")] = 'a';
         in.base.write("app/bin/runtime/" + module, text);
       }, true},
      {"a file added to a runner's folder", [](Install& in) { in.base.write("app/bin/runtime/engines/office-parsing/scripts/extra.py", "x = 1\n"); }, true},
      {"a file renamed", [&](Install& in) { fs::rename(in.runtime / module, in.runtime / "core/case_rules/names2.py"); }, true},
      {"compiled files only", [](Install& in) { in.base.write("app/bin/runtime/core/basics/__pycache__/sha.cpython-311.pyc", "junk"); }, false},
      {"nothing", [](Install&) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install in;
    for (const char* folder : {"core", "engines"})
      fs::copy(testsupport::source_dir() / folder, in.runtime / folder,
               fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    const std::string first = make_stamp(in);
    ASSERT_TRUE(first.starts_with("0.6.6-")) << first;
    in.discover();
    in.base.write("home/Library/Application Support/Tessorin/core/marker", "left by the last copy");
    c.change(in);
    // The sentinels keep their sizes, so a change reaches discovery only through a fresh stamp,
    // which must be made before the second start.
    const std::string second = make_stamp(in);
    EXPECT_EQ(second != first, c.copies);
    in.discover();
    EXPECT_EQ(fs::exists(in.root / "core/marker"), !c.copies);
    EXPECT_EQ(testsupport::read_file(in.root / ".runtime_stamp"), second);
    if (c.copies && fs::exists(in.runtime / module)) {
      EXPECT_EQ(testsupport::read_file(in.root / module), testsupport::read_file(in.runtime / module));
    }
  }
}

TEST(Discovery, NoStampMeansCopyEveryTimeAndNoStoredStamp) {
  Install in;
  // Without a stamp nothing shows that the copy is current, so the second start copies again and
  // wipes the marker although all sentinels agree.
  fs::remove(in.runtime / "runtime_stamp.txt");
  in.discover();
  EXPECT_FALSE(fs::exists(in.root / ".runtime_stamp"));
  in.base.write("home/Library/Application Support/Tessorin/core/marker", "x");
  in.discover();
  EXPECT_FALSE(fs::exists(in.root / "core/marker"));
}

TEST(Discovery, PartialCopyIsRetriedNextStart) {
  Install in;
  in.discover();
  // A new stamp makes the next start copy; with equal stamps the long path below would never be
  // tried.
  in.base.write("app/bin/runtime/runtime_stamp.txt", "0.6.7");
  // A file whose path fits in the runtime but is too long under the data
  // root (whose path is longer): its copy fails whoever runs the test.
  ASSERT_GT(in.root.string().size(), in.runtime.string().size() + 8);
  // A single file name is usually limited to 255 bytes, so the path is built from many shorter
  // folders and only its total length can fail.
  const std::string part(100, 'd');
  fs::path deep = in.runtime / "engines" / part;
  while (deep.string().size() + 2 * part.size() < PATH_MAX) deep /= part;
  // The loop stops 100 to 200 bytes below PATH_MAX, so this last folder gets a name of 92 to 192
  // characters, again within the limit for one name.
  deep /= std::string(PATH_MAX - 8 - deep.string().size(), 'e');  // the file's path ends 6 bytes short of the limit
  fs::create_directories(deep);
  in.base.write(fs::relative(deep / "f", in.base.path()).string(), "x");
  in.discover();
  // Neither the old 0.6.6-a nor the new 0.6.7 may remain after a failed copy: a stored 0.6.7 would
  // let the next start take the partial copy for a complete one.
  EXPECT_FALSE(fs::exists(in.root / ".runtime_stamp"));
  EXPECT_TRUE(fs::exists(in.root / "core/query.py"));  // what was copied stays

  fs::remove_all(in.runtime / "engines" / part);
  in.discover();
  EXPECT_EQ(testsupport::read_file(in.root / ".runtime_stamp"), "0.6.7");
}

TEST(Discovery, EnvironmentOverrides) {
  Install in;
  const fs::path chosen = in.base / "chosen";
  in.base.write("chosen/.venv/bin/python3", "#!");
  {
    // A root chosen by the user is taken as found, with no runtime copied and no folders made. The
    // guard ends with its block, so the next block starts without the override.
    ScopedEnv root("TESSORIN_VAULT_ROOT", chosen.string());
    auto p = in.discover();
    EXPECT_EQ(p.vault_root, chosen);
    EXPECT_EQ(p.python_path, chosen / ".venv/bin/python3");
    EXPECT_FALSE(fs::exists(in.root));  // nothing created or copied
    EXPECT_FALSE(fs::exists(chosen / "out/vault"));
  }
  {
    ScopedEnv db("TESSORIN_DB_PATH", "/somewhere/else.db");
    auto p = in.discover();
    EXPECT_EQ(p.vault_root, in.root);
    EXPECT_EQ(p.db_path, "/somewhere/else.db");
    EXPECT_EQ(p.python_path, "python3");  // the runtime ships none here
  }
}

// Without a shipped interpreter: the data root's .venv, else Debian's
// interpreter, and only without either "python3" from PATH (which may be a
// version manager's Python lacking the engine's packages).
TEST(Discovery, InterpreterFallbackOrder) {
  struct Case {
    const char* name;
    std::vector<const char*> venv;  // interpreters present in the data root's .venv
    bool system_python;
    const char* want;  // relative to the data root, or as it stands
  };
  const Case cases[] = {
      {"venv and Debian's", {".venv/bin/python3", ".venv/Scripts/python.exe"}, true, ".venv/bin/python3"},
      {"windows venv and Debian's", {".venv/Scripts/python.exe"}, true, ".venv/Scripts/python.exe"},
      {"Debian's alone", {}, true, "<system>"},
      {"neither", {}, false, "python3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir base;
    ScopedEnv root("TESSORIN_VAULT_ROOT", (base / "root").string());
    ScopedEnv no_db{"TESSORIN_DB_PATH", std::nullopt};
    for (const char* rel : c.venv) base.write("root/" + std::string(rel), "#!");
    // Written in each case, also for "neither": the interpreter counts only when the inputs name
    // it, not because it exists on disk.
    const fs::path system = base.write("usr/bin/python3", "#!");
    state::DiscoveryInputs in{base / "bin/tessorin", base / "no-checkout", base.path(),
                              c.system_python ? std::optional(system) : std::nullopt};
    const fs::path want = std::string(c.want) == "<system>" ? system
                          : std::string(c.want) == "python3" ? fs::path("python3")
                                                             : base / "root" / c.want;
    EXPECT_EQ(state::discover_paths(in).python_path, want);
  }
  // The program's own inputs name Debian's interpreter when it is installed.
  EXPECT_EQ(state::DiscoveryInputs::from_process().system_python.has_value(), fs::exists("/usr/bin/python3"));
}

TEST(Discovery, WithoutRuntime) {
  TempDir base;
  ScopedEnv no_root{"TESSORIN_VAULT_ROOT", std::nullopt};
  ScopedEnv no_db{"TESSORIN_DB_PATH", std::nullopt};
  const fs::path checkout = base / "checkout";
  // The checkout has no schema yet and "cwd" is not created, so the current directory is returned
  // without a check that it exists.
  state::DiscoveryInputs in{base / "bin/tessorin", checkout, base / "cwd", std::nullopt};
  EXPECT_EQ(state::discover_paths(in).vault_root, base / "cwd");
  in.current_dir.reset();
  EXPECT_EQ(state::discover_paths(in).vault_root, ".");
  // An empty core/schema.sql is enough to make the folder count as a checkout.
  base.write("checkout/core/schema.sql", "");
  auto p = state::discover_paths(in);
  EXPECT_EQ(p.vault_root, checkout);
  EXPECT_EQ(p.python_path, "python3");
  EXPECT_FALSE(fs::exists(checkout / "out"));

  // A runtime inside a package's resources wins over the checkout.
  base.write("pkg/Resources/runtime/core/schema.sql", "");
  // From pkg/MacOS the search goes up one folder and into Resources, which is the layout of a
  // macOS application bundle.
  EXPECT_EQ(state::find_runtime_folder(base / "pkg/MacOS/tessorin"), base / "pkg/Resources/runtime");
  EXPECT_FALSE(state::find_runtime_folder(std::nullopt));
}

TEST(Discovery, StateLoadsTheSettingsFile) {
  TempDir root;
  ScopedEnv env("TESSORIN_VAULT_ROOT", root.path().string());
  ScopedEnv no_db{"TESSORIN_DB_PATH", std::nullopt};
  auto fresh = state::AppState::discover();
  EXPECT_EQ(fresh->get_settings(), state::VlmSettings{});
  EXPECT_FALSE(fs::exists(root / ".deepseek.secret.json"));  // nothing written at start

  // Settings are read while the state is being discovered, so the file must be in place first and
  // a second AppState is made to see it.
  root.write(".deepseek.secret.json", R"({"ui_lang": "ja"})");
  auto app = state::AppState::discover();
  EXPECT_EQ(app->vault_root, root.path());
  EXPECT_EQ(app->get_db_path(), root / "out/vault/tessorin.db");
  EXPECT_EQ(app->get_settings().ui_lang, "ja");
  EXPECT_TRUE(app->party_upgrade_cases.lock()->empty());
  EXPECT_FALSE(app->mcp_http_daemon.lock()->has_value());
  EXPECT_FALSE(app->court_model_download->downloading.load());
}

}  // namespace
