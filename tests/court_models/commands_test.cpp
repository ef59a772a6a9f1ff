/*
 * Runs the court model commands end to end: status, download, cancel and removal go through the
 * real dispatcher while a loopback HTTP server hands out small archives and a weights file. SetUp
 * builds the archives, routes them and installs a manifest with their sizes and digests, so a
 * download can be verified like a real one. The tests then compare the command's answer with the
 * progress events, the requests the server saw and the files on disk. Tests that need a download
 * in flight slow the weights down and wait for their first event before acting.
 */
#include <sys/stat.h>

#include "court_fixture.h"
#include "court_models/llama_server.h"
#include "court_models/paths.h"
#include "support/process_probe.h"
#include "support/tar_writer.h"

namespace courttest {
namespace {

namespace fs = std::filesystem;
using testsupport::file;
using testsupport::write_tar_gz;
using court_models::CourtModelManifest;

// Compared byte for byte inside the dumped cancelled event, so a change of wording in the
// application has to be repeated here.
constexpr const char* kCancelledLabel = "已暂停下载（已下载进度已保存，可随时继续）";

// QuietNetwork comes first among the bases, so the proxies are off and HOME is temporary before
// the server and the application state are constructed. The host is declared before cmd and
// therefore outlives it.
class ModelCommands : public QuietNetwork, public ::testing::Test {
 protected:
  TempDir root, work;
  FakeHttpServer host;  // the download host, the hub and its mirror
  Commands cmd{root.path()};
  std::string acoustic, runtime;
  // The size also serves as a mark: serve() recognises the weights by it, so no archive may have
  // exactly 1,200,000 bytes.
  const std::string weights = pattern_bytes(1200000);
  // Loaded at each request, so a test can change the pace without routing anything again; 0 means
  // unpaced.
  std::atomic<int> weights_pace_ms{0};
  const fs::path models = court_models::court_models_root(root.path());

  // The archives are read back after writing, so the manifest describes exactly the bytes served.
  // manifest() has to come last because it takes sizes and digests from the two strings filled
  // here.
  void SetUp() override {
    write_tar_gz(work / "acoustic.tar.gz",
                 {file("lib/libsherpa-onnx-c-api.so", pattern_bytes(300000, 2)), file("models/silero_vad.onnx", "vad"),
                  file("models/campplus_zh_en.onnx", "campplus"),
                  file("models/sense_voice/model.int8.onnx", pattern_bytes(200000, 3)),
                  file("models/sense_voice/tokens.txt", "tokens")});
    write_tar_gz(work / "runtime.tar.gz", {file("bin/llama-server", llama_stand_in(), 0755), file("bin/libllama.so", "lib")});
    acoustic = testsupport::read_file(work / "acoustic.tar.gz");
    runtime = testsupport::read_file(work / "runtime.tar.gz");
    serve("/court-models/acoustic.tar.gz", acoustic);
    serve("/court-models/runtime.tar.gz", runtime);
    serve("/hub/w.gguf", weights);
    serve("/mirror/w.gguf", weights);
    cmd.control().set_manifest(manifest());
  }
  void serve(const std::string& path, const std::string& body) {
    host.route("GET", path, [this, body](const FakeRequest&) {
      FakeResponse r(200, body, "application/octet-stream");
      // Slows the weights alone; the archives still arrive at full speed, so a paced run reaches
      // the weights stage quickly.
      if (int pace = weights_pace_ms.load(); pace > 0 && body.size() == weights.size()) {
        r.pace_bytes = 65536;
        r.pace_delay = std::chrono::milliseconds(pace);
      }
      return r;
    });
  }
  // The first list of an item holds its hub sources, the second its mirrors. The archives have no
  // mirror, so the order of sources shows in the weights alone.
  CourtModelManifest manifest() {
    CourtModelManifest m;
    m.acoustic = {{host.url() + "/court-models/acoustic.tar.gz"}, {}, acoustic.size(), util::sha256_hex(acoustic)};
    m.llama_runtime = {{host.url() + "/court-models/runtime.tar.gz"}, {}, runtime.size(), util::sha256_hex(runtime)};
    m.weights = {{host.url() + "/hub/w.gguf"}, {host.url() + "/mirror/w.gguf"}, weights.size(),
                 util::sha256_hex(weights)};
    // Nothing listens on this port, so an Ollama running on the machine cannot change the result.
    m.ollama_port = static_cast<std::uint16_t>(testsupport::closed_loopback_port());
    return m;
  }
  // Counts the archives as downloaded, not their unpacked contents.
  std::uint64_t total() const { return acoustic.size() + runtime.size() + weights.size(); }
  const fs::path weights_part() const { return court_models::gemma_gguf_path(root.path()).string() + ".part"; }
};

TEST_F(ModelCommands, WholeDownloadThenNothingLeftToDo) {
  // An empty folder with the old version's name is enough for the status to offer an upgrade; the
  // finished download must have removed it.
  fs::create_directories(models / "acoustic_v1");
  auto before = cmd.call("get_court_models_status");
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ((*before)["total_download_bytes"], total());
  EXPECT_EQ((*before)["acoustic_upgrade_available"], true);

  auto done = cmd.call("start_court_models_download");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ((*done)["all_ready"], true);
  EXPECT_EQ((*done)["downloading"], false);
  // The status counts what is still to be fetched, so the sum drops from total() to 0 once
  // everything is installed.
  EXPECT_EQ((*done)["total_download_bytes"], 0);
  auto events = cmd.events();
  // Repeats are folded, so this fixes the order of stages and not the number of events. Extraction
  // is announced for the acoustic archive but not for the runtime.
  EXPECT_EQ(stage_runs(events), (std::vector<std::string>{"acoustic", "verifying", "extracting", "llama_runtime",
                                                          "verifying", "gemma4_weights", "verifying", "done"}));
  std::vector<std::string> keys;
  // OrderedJson iterates in insertion order, so the comparison covers the order of the keys as
  // well as their names.
  for (auto it = events.front().begin(); it != events.front().end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"stage", "label", "downloaded_bytes", "total_bytes", "percent",
                                            "speed_bps", "error"}));
  // Unpacking fetches nothing, so its events stand still at the end of the first item. With an
  // archive of 500,000 bytes in a total of 1,700,000, for example, the percentage would be about
  // 29.4.
  for (const auto& e : events) {
    if (e["stage"] != "extracting") continue;
    EXPECT_EQ(e["downloaded_bytes"], acoustic.size());
    EXPECT_DOUBLE_EQ(e["percent"].get<double>(), 100.0 * acoustic.size() / total());
  }
  // Comparing the text also pins the number formats, such as percent as 100.0 but speed_bps as 0.
  EXPECT_EQ(util::dump_compact(events.back()),
            R"({"stage":"done","label":"本地开庭语音、声纹与 Gemma 4 E2B 模型已全部就绪","downloaded_bytes":)" +
                std::to_string(total()) + R"(,"total_bytes":)" + std::to_string(total()) +
                R"(,"percent":100.0,"speed_bps":0,"error":null})");

  EXPECT_EQ(host.count("/mirror/w.gguf"), 1u) << "the interface language zh puts the mirror first";
  EXPECT_EQ(host.count("/hub/w.gguf"), 0u);
  EXPECT_FALSE(fs::exists(models / "acoustic_v1"));
  // The folder itself stays; the archives and partial files in it must be gone.
  EXPECT_TRUE(fs::is_empty(models / "downloads"));
  EXPECT_EQ(testsupport::read_file(models / "acoustic_v2/models/sense_voice/tokens.txt"), "tokens");
  EXPECT_EQ(testsupport::read_file(court_models::gemma_gguf_path(root.path())), weights);

  // The runtime unpacked from its archive runs.
  int server_pid = 0;
  {
    // The lock has to be released at the end of this block: the removal below takes the same one
    // and would wait for it forever.
    auto server = cmd.app().court_llama_server.lock();
    auto endpoint = server->ensure_running_endpoint(root.path(), true, "gemma4:e2b", cmd.control().manifest());
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->model, "gemma-4-e2b-it");
    server_pid = *server->pid();
  }

  // Both records are emptied so that what follows counts the second run alone.
  cmd.clear_events();
  host.clear_requests();
  auto again = cmd.call("start_court_models_download");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["all_ready"], true);
  // With nothing to fetch, the run still reports done once, at 100 percent although both byte
  // counts are 0.
  ASSERT_EQ(cmd.events().size(), 1u);
  EXPECT_EQ(util::dump_compact(cmd.events()[0]),
            R"({"stage":"done","label":"本地开庭语音、声纹与 Gemma 4 E2B 模型已全部就绪","downloaded_bytes":0,)"
            R"("total_bytes":0,"percent":100.0,"speed_bps":0,"error":null})");
  EXPECT_TRUE(host.requests().empty());

  // Removal stops the server that runs the models before deleting them.
  auto removed = cmd.call("remove_court_local_models");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(testsupport::wait_until_gone(server_pid));
  // Port 0 stands for no running server.
  EXPECT_EQ(cmd.app().court_llama_server.lock()->port(), 0);
  EXPECT_FALSE(fs::exists(models));
  EXPECT_EQ((*removed)["all_ready"], false);
}

// The weights' mirror comes first under the data-residency lock, with the
// domestic service as the account's gateway, or with the interface in Chinese.
TEST_F(ModelCommands, MirrorOrderFollowsLockAccountAndLanguage) {
  struct Case {
    const char* name;
    std::string lang;
    bool lock;
    std::optional<std::string> gateway;
    bool mirror_first;
  };
  // Each case after the first switches on one condition while the others stay off, so that
  // condition alone must bring the mirror forward. The gateway case uses Japanese to keep the
  // language out of it.
  const Case cases[] = {
      {"English, no lock", "en", false, std::nullopt, false},
      {"data-residency lock", "en", true, std::nullopt, true},
      {"domestic gateway", "ja", false, "https://api.tessorin.cn", true},
      {"Chinese interface", "zh", false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the application state is built. Cases without a gateway get a closed loopback
    // address, so a value from the surrounding environment cannot decide the order.
    ScopedEnv gateway("TS_API_BASE_URL", c.gateway.value_or(closed_url()));
    // A fresh data root for each case, since weights installed by an earlier one would leave
    // nothing to download.
    TempDir other;
    state::VlmSettings s;
    // This constructor takes the settings as they are, so the confirmation must be given here or
    // the start is refused.
    s.court_enabled_confirmed = true;
    s.ui_lang = c.lang;
    s.cn_compliance_lock = c.lock;
    Commands run(other.path(), s);
    run.control().set_manifest(manifest());
    host.clear_requests();
    auto done = run.call("start_court_models_download");
    ASSERT_TRUE(done) << done.error();
    // The first source succeeds, so the other one must see no request at all.
    EXPECT_EQ(host.count("/mirror/w.gguf"), c.mirror_first ? 1u : 0u);
    EXPECT_EQ(host.count("/hub/w.gguf"), c.mirror_first ? 0u : 1u);
  }
}

TEST_F(ModelCommands, RefusedWithoutConfirmationAndWithoutAPublishedDigest) {
  TempDir other;
  Commands unconfirmed(other.path(), /*confirmed=*/false);
  // This refusal comes before the run begins and sends no event, unlike the one below, which
  // reports the same text in its answer and in an error event.
  EXPECT_EQ(unconfirmed.call("start_court_models_download").error(), "请先手动确认开启开庭模式本地模型");
  EXPECT_TRUE(unconfirmed.events().empty());

  Commands builtin(other.path());
  auto m = CourtModelManifest::builtin();
  m.ollama_port = static_cast<std::uint16_t>(testsupport::closed_loopback_port());
  builtin.control().set_manifest(m);
  const std::string msg = "未配置可用下载源";
  EXPECT_EQ(builtin.call("start_court_models_download").error(), msg);
  ASSERT_FALSE(builtin.events().empty());
  EXPECT_EQ(util::dump_compact(builtin.events().back()),
            R"({"stage":"error","label":")" + msg +
                R"(","downloaded_bytes":0,"total_bytes":0,"percent":0.0,"speed_bps":0,"error":")" + msg + R"("})");
  // A failed start must give the claim back, or every later start would take it for a running
  // download.
  EXPECT_FALSE(builtin.control().downloading.load());
  EXPECT_FALSE(fs::exists(court_models::acoustic_dir(other.path())));
}

TEST_F(ModelCommands, CancelKeepsTheBytesAndTheNextRunResumesWithRange) {
  // 1,200,000 bytes in blocks of 65,536 with 40 ms between them take about 0.7 s, which leaves
  // time to cancel after the first weights event.
  weights_pace_ms = 40;
  auto run = cmd.start("start_court_models_download");
  // The weights come last, so both archives are installed by now; the ready flags below depend on
  // this.
  ASSERT_TRUE(cmd.wait_for_event([](const auto& e) { return e["stage"] == "gemma4_weights"; }));
  auto cancelled = cmd.call("cancel_court_models_download");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, true);
  // Waits for the run to end before the files are looked at. A cancelled run answers with the
  // status and not with an error.
  auto answer = run.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["acoustic_ready"], true);
  EXPECT_EQ((*answer)["llama_runtime_ready"], true);
  EXPECT_EQ((*answer)["gemma_weights_ready"], false);
  EXPECT_EQ((*answer)["downloading"], false);
  auto events = cmd.events();
  // The event's counters are zero even though the partial file keeps its bytes.
  EXPECT_EQ(util::dump_compact(events.back()),
            std::string(R"({"stage":"cancelled","label":")") + kCancelledLabel +
                R"(","downloaded_bytes":0,"total_bytes":0,"percent":0.0,"speed_bps":0,"error":null})");
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e["stage"] == "cancelled"; }), 1);
  const std::uint64_t kept = fs::file_size(weights_part());
  ASSERT_GT(kept, 0u);
  // Guards the test itself: had the weights arrived in full, there would be nothing left to
  // resume.
  ASSERT_LT(kept, weights.size());

  weights_pace_ms = 0;
  cmd.clear_events();
  host.clear_requests();
  auto resumed = cmd.call("start_court_models_download");
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ((*resumed)["all_ready"], true);
  auto reqs = host.requests();
  // One request in all, so the installed archives are not fetched again. If 131,072 bytes were
  // kept, the header would read "bytes=131072-".
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Range"), "bytes=" + std::to_string(kept) + "-");
  auto first = cmd.events().front();
  EXPECT_EQ(first["stage"], "gemma4_weights");
  // Kept bytes count as downloaded from the first event on, and the total is the full size of the
  // weights, not the remainder.
  EXPECT_GT(first["downloaded_bytes"].get<std::uint64_t>(), kept);
  EXPECT_EQ(first["total_bytes"], weights.size());
}

TEST_F(ModelCommands, SecondStartAndRemovalWhileDownloading) {
  weights_pace_ms = 40;
  auto first = cmd.start("start_court_models_download");
  ASSERT_TRUE(cmd.wait_for_event([](const auto& e) { return e["stage"] == "gemma4_weights"; }));

  auto second = cmd.start("start_court_models_download");
  // The bounded wait turns a second start that queues behind the first into a failure instead of a
  // hang.
  ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto status = second.get();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["downloading"], true);
  EXPECT_EQ((*cmd.call("get_court_models_status"))["downloading"], true);
  EXPECT_EQ(cmd.call("remove_court_local_models").error(), "请先停止正在进行的下载任务后再清理本地模型");
  EXPECT_TRUE(fs::exists(models / "acoustic_v2"));
  // A wait of zero just asks for the state: the first run is still going, so the answers above
  // were given during a download.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "still downloading";

  ASSERT_TRUE(cmd.call("cancel_court_models_download"));
  ASSERT_TRUE(first.get());
  // The second start fetched nothing of its own.
  EXPECT_EQ(host.count("/court-models/acoustic.tar.gz"), 1u);

  // Works now because the first run has ended and released its claim. The partial weights go too,
  // hence a disk usage of 0.
  auto removed = cmd.call("remove_court_local_models");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(models));
  EXPECT_EQ((*removed)["acoustic_ready"], false);
  EXPECT_EQ((*removed)["disk_usage_bytes"], 0);
  EXPECT_EQ((*removed)["downloading"], false);
}

// The removal keeps the download claim while it deletes: a download started
// meanwhile only answers the status.
TEST_F(ModelCommands, RemovalHoldsTheDownloadClaimWhileDeleting) {
  // Gives the removal something to delete, so the missing folder at the end proves that it ran.
  root.write("out/vault/court_models/downloads/old.part", "x");
  std::future<lib::Answer> removal;
  {
    auto held = cmd.app().court_llama_server.lock();  // the removal waits here, claim taken
    removal = cmd.start("remove_court_local_models");
    // Polls for up to 10 s (2000 times 5 ms); the assertion after the loop tells a claim from a
    // timeout.
    for (int i = 0; i < 2000 && !cmd.control().downloading.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(cmd.control().downloading.load());
    // Called while this thread holds the server lock, so a start that finds the claim taken must
    // answer without that lock, or this line would never return.
    auto start = cmd.call("start_court_models_download");
    ASSERT_TRUE(start) << start.error();
    EXPECT_EQ((*start)["downloading"], true);
    EXPECT_TRUE(cmd.events().empty());
  }
  auto removed = removal.get();
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(models));
  EXPECT_FALSE(cmd.control().downloading.load());
  EXPECT_TRUE(host.requests().empty());
}

}  // namespace
}  // namespace courttest
