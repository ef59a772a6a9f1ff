/*
 * Runs whole updates on temporary folders: start_ota_update verifies the manifest in the call,
 * then a background thread downloads, unpacks, swaps the installed folder and starts a script that
 * launches the new program. The tests follow it through two shared things, the events recorded by
 * the handle and the process-wide slot behind ota_in_progress. Since the thread goes on after the
 * start call returns, each test that starts an update waits for the slot to be free before it
 * looks at the outcome. The script runs on past that point, so its effects are polled for
 * separately.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "support/fake_http.h"
#include "support/recording_handle.h"
#include "support/tar_writer.h"
#include "support/temp_dir.h"
#include "updater/pipeline.h"
#include "updater_fixture.h"
#include "util/crypto.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FakeHttpsServer;
using testsupport::FakeResponse;
using testsupport::ScopedEnv;
using updatertest::TestSigner;

using Tree = std::map<std::string, std::string>;

// Every regular file under `dir` with its bytes.
Tree snapshot(const fs::path& dir) {
  // Keys are paths relative to `dir`, so trees in different folders can be compared, such as the
  // backup with the earlier installation. A folder that does not exist gives an empty tree; the
  // iterator would throw on it.
  Tree out;
  if (!fs::exists(dir)) return out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = testsupport::read_file(e.path());
  return out;
}

// Asks `done` before looking at the clock, then every 20 ms, and gives false once the limit has
// passed. The steady clock keeps a change of the system time from shortening or stretching the
// wait.
template <class F>
bool wait_for(F done, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A loopback HTTPS mirror trusted through the configuration, a fake
// installed program and a recording application handle.
class UpdatePipeline : public ::testing::Test {
 protected:
  testsupport::TempDir root;
  TestSigner signer;
  testsupport::LoopbackCertificate cert = testsupport::make_loopback_certificate(root.path());
  FakeHttpsServer mirror{cert};
  FakeHttpsServer backup{cert};
  ScopedEnv home{"HOME", (root / "home").string()};
  ScopedEnv api{"TS_API_BASE_URL", "http://127.0.0.1:" + std::to_string(testsupport::closed_loopback_port())};
  ScopedEnv p1{"https_proxy", std::nullopt}, p2{"HTTPS_PROXY", std::nullopt}, p3{"all_proxy", std::nullopt},
      p4{"ALL_PROXY", std::nullopt};
  std::shared_ptr<testsupport::RecordingHandle> handle = std::make_shared<testsupport::RecordingHandle>();
  updater::UpdateConfig config;
  std::string release;  // the archive bytes
  fs::path target;

  void SetUp() override {
    config = updatertest::test_config(signer, root.path());
    config.ca_file = cert.cert_pem;
    // The install script is told to wait for a process that has already ended, so it can go on at
    // once.
    config.old_pid = updatertest::ended_pid();
    target = config.install_target;
    // Puts the old program where `config.install_target` points, so these paths have to agree with
    // the ones of test_config.
    root.write("apps/Tessorin/tessorin_desktop", "old program");
    root.write("apps/Tessorin/runtime/core/schema.sql", "-- old");
    fs::create_directories(root / "work");
    release = updatertest::release_archive(root / "work", "new");
  }

  void TearDown() override {
    // The update thread must be gone before the next test claims the slot.
    EXPECT_TRUE(wait_for([] { return !updater::ota_in_progress(); }, std::chrono::seconds(60)));
  }

  // The size is that of `release` even when a case serves other bytes, and the default version
  // 0.7.0 also appears in the file names that the tests look for.
  updater::SignedReleaseManifest manifest(std::vector<std::string> urls, const std::string& sha,
                                          const std::string& version = "0.7.0") {
    return updatertest::sign_payload(signer, updatertest::payload_json(version, std::move(urls), sha, release.size()));
  }

  // Takes the handle's mutex because the update thread appends while a test reads, and checks on
  // the way that no event has another name.
  std::vector<std::string> stages() {
    std::lock_guard l(handle->mutex);
    std::vector<std::string> out;
    for (const auto& [name, payload] : handle->events) {
      EXPECT_EQ(name, "ota-progress");
      out.push_back(payload["stage"].get<std::string>());
    }
    return out;
  }

  // Waits for the "failed" event and answers its message.
  std::string failure() {
    // Waiting for the slot and not for the event makes sure that the last event recorded is the
    // final one. The placeholder text avoids reading the back of an empty list.
    EXPECT_TRUE(wait_for([] { return !updater::ota_in_progress(); }, std::chrono::seconds(60)));
    std::lock_guard l(handle->mutex);
    if (handle->events.empty()) return "<no event>";
    const auto& last = handle->events.back().second;
    EXPECT_EQ(last["stage"], "failed");
    EXPECT_EQ(last["message"], last["error"]);
    EXPECT_EQ(last["percent"], 0.0);
    return last["message"].get<std::string>();
  }

  // Nothing may remain of a refused update: no staged copy, backup or partial download, and no
  // request to exit. The archive name holds 0.7.0, so this fits manifests of the default version.
  void expect_nothing_installed(const Tree& before) {
    EXPECT_EQ(snapshot(target), before);
    EXPECT_FALSE(fs::exists(target.string() + ".ota_new"));
    EXPECT_FALSE(fs::exists(target.string() + ".ota_bak"));
    EXPECT_FALSE(fs::exists(config.updates_dir / "Tessorin_0.7.0.tar.gz.part"));
    EXPECT_FALSE(handle->exit_code.has_value());
  }
};

TEST_F(UpdatePipeline, VerifiedReleaseReplacesTheInstalledFolderAndRestarts) {
  mirror.reply("GET", "/Tessorin.tar.gz", 200, release, "application/gzip");
  const Tree old_tree = snapshot(target);
  auto m = manifest({mirror.url() + "/Tessorin.tar.gz"}, util::sha256_hex(release));
  ASSERT_TRUE(updater::start_ota_update(handle, false, m, config).has_value());
  ASSERT_TRUE(wait_for([&] { return !updater::ota_in_progress(); }, std::chrono::seconds(60)));

  auto seen = stages();
  // Repeated progress events of one stage collapse into one. std::unique only removes neighbours,
  // so a stage that came back later would still show.
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"downloading", "verifying", "mounting", "installing", "restarting"}));
  {
    std::lock_guard l(handle->mutex);
    const auto& first = handle->events.front().second;
    EXPECT_EQ(first["percent"], 0.5);
    EXPECT_EQ(first["message"], "正在连接高速镜像下载更新包…");
    EXPECT_EQ(first["total_bytes"], release.size());
    const auto& last = handle->events.back().second;
    // Compares the dumped text, which covers the order of the keys and the 100.0 as well as the
    // values.
    EXPECT_EQ(last.dump(), util::OrderedJson({{"stage", "restarting"},
                                              {"downloaded_bytes", release.size()},
                                              {"total_bytes", release.size()},
                                              {"percent", 100.0},
                                              {"message", "更新已完成校验，正在重启 tESSORIN…"},
                                              {"error", nullptr}})
                               .dump());
  }
  EXPECT_EQ(handle->exit_code, 0);
  EXPECT_EQ(testsupport::read_file(target / "runtime/core/schema.sql"), "-- schema new\n");
  EXPECT_EQ(snapshot(target.string() + ".ota_bak"), old_tree);
  EXPECT_FALSE(fs::exists(target.string() + ".ota_new"));
  struct stat st{};
  ASSERT_EQ(::stat((config.updates_dir / "apply_ota.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The script saw an ended process: it clears the release and starts the new program.
  ASSERT_TRUE(wait_for([&] { return fs::exists(target / "launched"); }, std::chrono::seconds(30)));
  // The file can exist before its text has been written, so the content is polled too.
  EXPECT_TRUE(wait_for([&] { return testsupport::read_file(target / "launched") == "launched new"; },
                       std::chrono::seconds(10)));
  EXPECT_TRUE(wait_for([&] { return !fs::exists(config.updates_dir / "mnt_0.7.0"); }, std::chrono::seconds(10)));
  // Not polled, so it relies on the archive being gone by the time the unpacked folder is.
  EXPECT_FALSE(fs::exists(config.updates_dir / "Tessorin_0.7.0.tar.gz"));
}

TEST_F(UpdatePipeline, MissingInstalledFolderIsCreatedWithoutABackup) {
  fs::remove_all(root / "apps");
  mirror.reply("GET", "/Tessorin.tar.gz", 200, release, "application/gzip");
  auto m = manifest({mirror.url() + "/Tessorin.tar.gz"}, util::sha256_hex(release));
  ASSERT_TRUE(updater::start_ota_update(handle, false, m, config).has_value());
  ASSERT_TRUE(wait_for([&] { return !updater::ota_in_progress(); }, std::chrono::seconds(60)));
  EXPECT_EQ(handle->exit_code, 0);
  EXPECT_EQ(testsupport::read_file(target / "runtime/core/schema.sql"), "-- schema new\n");
  EXPECT_FALSE(fs::exists(target.string() + ".ota_bak"));
  EXPECT_TRUE(wait_for([&] { return fs::exists(target / "launched"); }, std::chrono::seconds(30)));
}

TEST_F(UpdatePipeline, RefusedReleasesLeaveTheInstalledFolderUntouched) {
  const Tree before = snapshot(target);
  const std::string sha = util::sha256_hex(release);
  const std::string path = "/Tessorin.tar.gz";
  auto archive_of = [&](const std::vector<testsupport::TarEntry>& entries) {
    testsupport::write_tar_gz(root / "work/case.tar.gz", entries);
    return testsupport::read_file(root / "work/case.tar.gz");
  };
  // Holds the program and the schema as a good release would, so that only the entry ../x can be
  // the cause of the refusal.
  const std::string climbing = archive_of({testsupport::file("Tessorin/tessorin_desktop", "#!/bin/sh\n", 0755),
                                           testsupport::file("Tessorin/runtime/core/schema.sql", "--"),
                                           testsupport::file("../x", "escape")});
  const std::string no_program = archive_of({testsupport::file("Tessorin/runtime/core/schema.sql", "--")});
  // Has four extra bytes at the end, so its digest cannot match the one in the manifest.
  const std::string other = release + "tail";
  const fs::path mnt = config.updates_dir / "mnt_0.7.0";
  // A regular file cannot hold a folder, so an install target below it makes the copy fail.
  root.write("blocker", "a regular file");

  struct Case {
    const char* name;
    std::string body;
    std::string digest;
    std::optional<std::size_t> break_after;
    std::function<void(updater::UpdateConfig&)> tweak;
    std::string want;
    bool two_mirrors = false;
  };
  const std::string bad = util::sha256_hex(other);
  // The rows follow the order of the steps: download, unpacking, finding the program, copying,
  // starting the script. The rows from unpacking onwards carry the right digest, or the download
  // would stop them first.
  const Case cases[] = {
      {"wrong digest on every mirror", other, sha, std::nullopt, {},
       "更新包下载或完整性校验失败：镜像 #1 SHA-256 摘要不匹配（期望 " + sha.substr(0, 12) + "…，实际 " +
           bad.substr(0, 12) + "…）；镜像 #2 SHA-256 摘要不匹配（期望 " + sha.substr(0, 12) + "…，实际 " +
           bad.substr(0, 12) + "…）",
       true},
      {"truncated download", release, sha, release.size() / 2, {}, "更新包下载或完整性校验失败：镜像 #1: 网络流读取中断: "},
      {"entry climbing out", climbing, util::sha256_hex(climbing), std::nullopt, {},
       "挂载更新镜像失败: 解压引擎包失败: 压缩包含有不允许的条目: ../x"},
      {"no program", no_program, util::sha256_hex(no_program), std::nullopt, {},
       "安装包内未找到应用程序包: " + (mnt / "Tessorin").string()},
      {"copy fails", release, sha, std::nullopt,
       [&](updater::UpdateConfig& c) { c.install_target = root / "blocker" / "Tessorin"; }, "安装新版本失败: "},
      {"script cannot start", release, sha, std::nullopt,
       [](updater::UpdateConfig& c) { c.script_shell = "/nonexistent/sh"; }, "启动后台替换安装进程失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeResponse answer(200, c.body, "application/gzip");
    answer.break_after = c.break_after;
    mirror.route("GET", path, [answer](const auto&) { return answer; });
    backup.route("GET", path, [answer](const auto&) { return answer; });
    {
      std::lock_guard l(handle->mutex);
      // Leaves only this row's events, so `failure` cannot read the end of an earlier one.
      handle->events.clear();
    }
    // A copy, so a changed target or shell does not carry over to the next row.
    auto cfg = config;
    if (c.tweak) c.tweak(cfg);
    std::vector<std::string> urls = {mirror.url() + path};
    if (c.two_mirrors) urls.push_back(backup.url() + path);
    ASSERT_TRUE(updater::start_ota_update(handle, false, manifest(urls, c.digest), cfg).has_value());
    const std::string message = failure();
    EXPECT_TRUE(message.starts_with(c.want)) << message;
    expect_nothing_installed(before);
    EXPECT_FALSE(fs::exists(cfg.install_target.string() + ".ota_new"));
    EXPECT_FALSE(fs::exists(mnt)) << "no unpacked release stays";
    EXPECT_FALSE(fs::exists(mnt.string() + ".extract_tmp"));
  }
}

TEST_F(UpdatePipeline, StartRefusesTamperedOlderAndConcurrentUpdatesWithoutAnEvent) {
  mirror.reply("GET", "/Tessorin.tar.gz", 200, release, "application/gzip");
  const std::string url = mirror.url() + "/Tessorin.tar.gz";
  auto tampered = manifest({url}, util::sha256_hex(release));
  tampered.payload_b64 = util::base64_encode(
      util::dump_compact(updatertest::payload_json("0.7.0", {url}, std::string(64, 'e'), release.size())));
  EXPECT_EQ(updater::start_ota_update(handle, false, tampered, config).error(),
            "更新清单 Ed25519 官方数字签名校验未通过，已拒绝不安全更新");
  // Properly signed, yet refused for its version. An equal version is refused like an older one,
  // so only a higher one can be installed.
  EXPECT_EQ(updater::start_ota_update(handle, false, manifest({url}, util::sha256_hex(release), "0.6.5"), config)
                .error(),
            "更新包版本 0.6.5 不高于当前版本 " + std::string(auth::kAppVersion) + "，已拒绝安装");
  EXPECT_EQ(updater::start_ota_update(handle, false, manifest({url}, util::sha256_hex(release), auth::kAppVersion.data()),
                                      config)
                .error(),
            "更新包版本 " + std::string(auth::kAppVersion) + " 不高于当前版本 " + std::string(auth::kAppVersion) +
                "，已拒绝安装");
  EXPECT_EQ(mirror.requests().size(), 0u);
  EXPECT_TRUE(stages().empty());

  // A slow mirror keeps the first update downloading while a second start comes.
  const Tree before = snapshot(target);
  // 64 KiB in steps of 512 bytes with 40 ms each makes 128 steps, or about five seconds, long
  // enough for the second start to arrive.
  FakeResponse slow(200, std::string(64 * 1024, 'z'), "application/gzip");
  slow.pace_bytes = 512;
  slow.pace_delay = std::chrono::milliseconds(40);
  mirror.route("GET", "/Tessorin.tar.gz", [slow](const auto&) { return slow; });
  // The wrong digest ends the first update in a failure, so the test installs nothing.
  auto wrong = manifest({url}, std::string(64, 'd'));
  ASSERT_TRUE(updater::start_ota_update(handle, false, wrong, config).has_value());
  ASSERT_TRUE(wait_for([&] { return !stages().empty(); }, std::chrono::seconds(30)));
  const std::size_t events_before = stages().size();
  EXPECT_EQ(updater::start_ota_update(handle, false, manifest({url}, util::sha256_hex(release)), config).error(),
            "更新任务正在进行中，请稍候…");
  EXPECT_TRUE(updater::ota_in_progress());
  const std::string message = failure();
  EXPECT_TRUE(message.starts_with("更新包下载或完整性校验失败：镜像 #1 SHA-256 摘要不匹配")) << message;
  const auto seen = stages();
  // The refused start did not disturb the running update, which went on to report more and failed
  // once.
  EXPECT_GT(seen.size(), events_before);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "failed"), 1);
  EXPECT_EQ(mirror.requests().size(), 1u) << "the refused start sent nothing";
  expect_nothing_installed(before);
}

}  // namespace
