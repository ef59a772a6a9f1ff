// Archive unpacking through the engine, and waiting for cloud placeholders.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "import/batch_rig.h"
#include "import/import_fixture.h"
#include "proc_util/io.h"
#include "sidecar/hydrate.h"
#include "support/write_bounds.h"
#include "util/text.h"

namespace {

using namespace importtest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Builds an archive with Python's zipfile: a good entry, entries that try to
// leave the staging folder and a link entry.
void make_hostile_zip(const fs::path& zip) {
  // zipfile writes entry names as they are given, so `..` parts and a leading slash reach the
  // archive. For the link entry, the high 16 bits of external_attr hold the Unix mode, here a
  // symbolic link, and the entry's content is the link's target.
  proc_util::Command cmd(testsupport::ScriptedEngine::python());
  cmd.arg("-c").arg(R"(import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('docs/合同.txt', '合同正文')
    z.writestr('../escape.txt', 'out')
    z.writestr('/abs.txt', 'abs')
    z.writestr('docs/../../up.txt', 'up')
    link = zipfile.ZipInfo('docs/passwd.txt')
    link.external_attr = (0o120777 << 16)
    z.writestr(link, '/etc/passwd')
    z.writestr('__MACOSX/docs/._x.txt', 'fork')
)").arg(zip.string());
  auto child = proc_util::spawn(cmd);
  // A failed assertion in here leaves only this helper, and the calling test goes on with whatever
  // archive there is.
  ASSERT_TRUE(child);
  auto out = proc_util::collect(*child, {});
  ASSERT_TRUE(out && out->status.success()) << (out ? out->err : out.error());
}

TEST(UnpackZip, OnlySafeEntriesAreWritten) {
  EngineRoot e;
  const fs::path zip = e.root() / "inbox" / "bundle.zip";
  fs::create_directories(zip.parent_path());
  make_hostile_zip(zip);
  const fs::path staging = sidecar::zip_staging_folder(e.root(), "c1");
  auto files = sidecar::unpack_zip_via_python(zip, staging, testsupport::ScriptedEngine::python(), e.root(),
                                              e.db_path());
  // Of the six entries only docs/合同.txt may come out; the fork entry under __MACOSX is dropped
  // along with the hostile ones.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].file_name, "合同.txt");
  // The size counts bytes, not characters: four characters of three UTF-8 bytes each make 12.
  EXPECT_EQ(files[0].size_bytes, std::string("合同正文").size());
  EXPECT_EQ(files[0].sha256.size(), 64u);
  // The source keeps the archive's name and the whole path inside it, since file_name holds only
  // the last part.
  EXPECT_EQ(files[0].zip_source, "bundle.zip/docs/合同.txt");
  EXPECT_TRUE(files[0].path.string().starts_with(staging.string())) << files[0].path;
  EXPECT_EQ(testsupport::read_file(files[0].path), "合同正文");

  // Nothing outside the staging folder, and no link anywhere in it.
  for (const char* name : {"escape.txt", "up.txt", "abs.txt"}) {
    // Where an entry would land depends on the folder it is joined to. From staging/bundle_x,
    // `../escape.txt` lands in staging and `docs/../../up.txt` does too; joined to staging itself,
    // both land in its parent. So each name is looked for in both places, and beside the archive.
    EXPECT_FALSE(fs::exists(staging.parent_path() / name)) << name;
    EXPECT_FALSE(fs::exists(staging / name)) << name;
    EXPECT_FALSE(fs::exists(e.root() / "inbox" / name)) << name;
  }
  // Joining an absolute name to a folder can discard the folder, which would put this entry at the
  // root of the file system.
  EXPECT_FALSE(fs::exists("/abs.txt"));
  // Counting what is on disk also catches a file that was written but not listed in the answer.
  std::size_t regular = 0;
  for (const auto& entry : fs::recursive_directory_iterator(staging)) {
    EXPECT_FALSE(entry.is_symlink()) << entry.path();
    if (entry.is_regular_file()) ++regular;
  }
  EXPECT_EQ(regular, 1u);
}

// An entry below another entry that is a file was skipped as "folder is a
// link". Each entry whose place is taken is skipped with its real reason; the
// entries that fit are written.
TEST(UnpackZip, EntryBelowAFileIsSkippedAsBelowAFileNotAsALink) {
  EngineRoot e;
  const fs::path zip = e.root() / "inbox" / "bundle.zip";
  fs::create_directories(zip.parent_path());
  // The order of the entries makes the conflicts: 合同 is a file before an entry wants it as a
  // folder, and 证据 is a folder, made for 清单.txt, before an entry wants it as a file.
  make_zip(zip, {{"合同", "x"}, {"合同/附件.txt", "x"}, {"证据/清单.txt", "x"}, {"证据", "x"}, {"linked/a.txt", "x"}});
  // The staging folder of an earlier unpack where a link took a folder's place.
  const fs::path staging = sidecar::zip_staging_folder(e.root(), "c1");
  proc_util::Command digest(testsupport::ScriptedEngine::python());
  // The unpack names its folder after the archive plus the first 8 hex digits of the archive's
  // SHA-256. The test works out the same name beforehand so that it can plant a link inside.
  digest.arg("-c").arg("import hashlib, sys; print(hashlib.sha256(open(sys.argv[1], 'rb').read()).hexdigest()[:8])")
      .arg(zip.string());
  digest.out = proc_util::Stdio::Pipe;
  auto hashed = proc_util::spawn(digest);
  ASSERT_TRUE(hashed);
  // The trim drops the newline that print adds, which would otherwise become part of the folder
  // name.
  const fs::path root = staging / ("bundle_" + util::trim(proc_util::collect(*hashed, {})->out));
  fs::create_directories(root);
  // The link leads to a real folder, so an unpack that followed it would succeed in writing a.txt
  // outside the staging folder.
  fs::create_directory_symlink(e.root(), root / "linked");

  // The command is run directly because the test needs the skipped entries and their reasons from
  // its JSON answer, not just the list of files.
  proc_util::Command unpack(testsupport::ScriptedEngine::python());
  unpack.arg("-m").arg("core.cli").arg("unpack-zip").arg("--zip-path").arg(zip.string()).arg("--staging-dir")
      .arg(staging.string());
  // Python's -m looks for core.cli from the working directory, so this has to be the engine root.
  unpack.dir(e.root());
  unpack.out = unpack.err = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(unpack);
  ASSERT_TRUE(child);
  auto out = proc_util::collect(*child, {});
  ASSERT_TRUE(out && out->status.success()) << (out ? out->err : out.error());
  const auto answer = util::Json::parse(out->out);
  util::Json reasons = util::Json::object();
  for (const auto& s : answer["skipped"]) reasons[s["name"].get<std::string>()] = s["reason"];
  // The whole object is compared, so an entry skipped beyond these three fails the test as well.
  EXPECT_EQ(reasons, util::Json({{"合同/附件.txt", "上级路径是文件"}, {"证据", "同名文件夹已存在"},
                                 {"linked/a.txt", "folder is a link"}}));
  std::vector<std::string> written;
  for (const auto& f : answer["files"]) written.push_back(f["zip_source"].get<std::string>());
  EXPECT_EQ(written, (std::vector<std::string>{"bundle.zip/合同", "bundle.zip/证据/清单.txt"}));
}

// A staging folder that takes no more data: the entry was skipped as
// "unreadable: [Errno 28] …" and the import said the archive held no
// evidence. The unpack now stops, and the import names the folder it could
// not write.
TEST(UnpackZip, FullStagingDiskIsAWriteFailureNotAnArchiveWithoutEvidence) {
  testsupport::TempDir bin;
  // Each pass makes the staging folder refuse data in one way, either by a small mounted file
  // system or through the interpreter that the rig is given.
  for (const auto& bound : testsupport::write_refusals(bin.path(), 16 * 1024)) {
    SCOPED_TRACE(bound.name);
    BatchRig rig(bound.python);
    rig.use_local_endpoint();  // an archive needs one to start
    const fs::path zip = rig.e.root() / "inbox" / "bundle.zip";
    fs::create_directories(zip.parent_path());
    // Unpacked, the entry needs 100000 bytes where 16 * 1024 = 16384 are allowed, so the write
    // must fail partway.
    make_zip(zip, {{"ledger.txt", std::string(100000, 'a')}});
    const fs::path staging = sidecar::zip_staging_folder(rig.e.root(), "c1");
    // Mounted before the job starts and held in a variable, so it stays for the whole pass.
    auto disk = bound.mount ? testsupport::SmallFileSystem::mount(staging, 16 * 1024) : nullptr;
    const auto job = rig.start({zip});
    EXPECT_EQ(rig.wait_final(job)["message"], "批量任务结束：成功 0 / 1 份，失败 1 份。");
    const auto failed = rig.wait_for(job, [](const util::OrderedJson& ev) { return ev["stage"] == "failed"; });
    EXPECT_EQ(failed["event"], "zip_empty_or_failed");
    const std::string message = failed["message"];
    // Only the two ends of the message are compared, because the folder name between them carries
    // digits of the archive's hash.
    EXPECT_TRUE(message.starts_with("解析失败 (OUTPUT_UNWRITABLE): 无法写入暂存文件夹 " + staging.string() + "/bundle_"))
        << message;
    EXPECT_TRUE(message.ends_with(" (" + bound.reason + ")")) << message;
  }
}

TEST(UnpackZip, EngineAnswersAreReadStrictly) {
  struct Case {
    const char* body;
    std::size_t files;
  };
  // In the first answer b.pdf has no file_name and the third entry has an empty path, so both are
  // dropped. The entries for d, e and f have an unusable size but are kept, which leaves 4 of 6.
  // The last case prints a good list yet exits with 1, and the exit status outweighs the list.
  const Case cases[] = {
      {R"(print(json.dumps({'files': [
  {'path': '/s/a.pdf', 'file_name': 'a.pdf', 'size_bytes': 5, 'sha256': 'ABCD', 'zip_source': 'z'},
  {'path': '/s/b.pdf', 'size_bytes': 1},
  {'path': '', 'file_name': 'c.pdf'},
  {'path': '/s/d.pdf', 'file_name': 'd.pdf', 'size_bytes': -3},
  {'path': '/s/e.pdf', 'file_name': 'e.pdf', 'size_bytes': 2.5},
  {'path': '/s/f.pdf', 'file_name': 'f.pdf', 'size_bytes': '7'}]})))",
       4},
      {"print('not json')", 0},
      {"print(json.dumps({'files': 'x'}))", 0},
      {"print(json.dumps({'files': [{'path': '/a', 'file_name': 'a'}]})); sys.exit(1)", 0},
  };
  for (const auto& c : cases) {
    testsupport::ScriptedEngine engine(c.body);
    auto files = sidecar::unpack_zip_via_python("/a.zip", "/s", testsupport::ScriptedEngine::python(),
                                                engine.root(), engine.db_path());
    ASSERT_EQ(files.size(), c.files) << c.body;
    if (c.files == 0) continue;
    // The digest is lowercased, and its length is not checked here: four digits pass through.
    EXPECT_EQ(files[0].sha256, "abcd");
    EXPECT_EQ(files[0].size_bytes, 5u);
    EXPECT_EQ(files[0].zip_source, "z");
    // A negative, a fractional and a quoted size all become 0.
    for (std::size_t i = 1; i < files.size(); ++i) EXPECT_EQ(files[i].size_bytes, 0u) << files[i].file_name;
  }
}

// The archive command is given the vault the application uses.
TEST(UnpackZip, EngineGetsTheApplicationsVaultPath) {
  // The script hands back its --db argument as the path and PYTHONPATH as the file name, so the
  // result shows what the command was started with.
  testsupport::ScriptedEngine engine("print(json.dumps({'files': [{'path': sys.argv[sys.argv.index('--db') + 1], "
                                     "'file_name': os.environ['PYTHONPATH']}]}))");
  auto files = sidecar::unpack_zip_via_python("/a.zip", "/s", testsupport::ScriptedEngine::python(), engine.root(),
                                              "/elsewhere/vault.db");
  ASSERT_EQ(files.size(), 1u);
  // This path has nothing to do with the engine's root, so it can only have come from the
  // argument.
  EXPECT_EQ(files[0].path, fs::path("/elsewhere/vault.db"));
  EXPECT_EQ(files[0].file_name, engine.root().string());
}

TEST(Hydrate, LocalFileAtOnceMissingFileAfterTheLimit) {
  testsupport::TempDir d;
  auto control = std::make_shared<state::JobControl>();
  auto local = d.write("a.pdf", "x");
  auto started = Clock::now();
  EXPECT_EQ(sidecar::hydrate_cloud_file_with_timeout(local, control, 10s), sidecar::HydrateResult::Available);
  EXPECT_LT(Clock::now() - started, 100ms);

  started = Clock::now();
  EXPECT_EQ(sidecar::hydrate_cloud_file_with_timeout(d.path() / "gone.pdf", control, 700ms),
            sidecar::HydrateResult::Unavailable);
  auto took = Clock::now() - started;
  // The lower bound shows that the whole limit was waited out before giving up; the upper one
  // leaves room for a slow machine.
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 3s);
}

TEST(Hydrate, FileArrivingInTimeAndCancel) {
  testsupport::TempDir d;
  auto control = std::make_shared<state::JobControl>();
  const auto late = d.path() / "late.pdf";
  // The file appears after 400 ms, well inside the 5 s limit, so the wait has to look again after
  // finding nothing at first.
  std::thread writer([&] {
    std::this_thread::sleep_for(400ms);
    std::ofstream(late) << "arrived";
  });
  EXPECT_EQ(sidecar::hydrate_cloud_file_with_timeout(late, control, 5s), sidecar::HydrateResult::Available);
  writer.join();

  auto started = Clock::now();
  // The cancel comes after 200 ms of a 30 s limit. Finishing within 1.5 s shows that the wait
  // notices it while running and does not sleep through to the limit.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    control->cancel();
  });
  EXPECT_EQ(sidecar::hydrate_cloud_file_with_timeout(d.path() / "never.pdf", control, 30s),
            sidecar::HydrateResult::Cancelled);
  canceller.join();
  EXPECT_LT(Clock::now() - started, 1500ms);
}

}  // namespace
