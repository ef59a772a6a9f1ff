/*
 * Drives CourtLlamaServer against a fake Ollama and a small executable that takes the place of
 * llama-server and records its starts. The fixture lays the files out under a temporary root,
 * ensure() asks for an endpoint with the fixture's manifest, and starts() reads back what was
 * launched. The tests use that record together with port() and pid() to tell a start from a reuse,
 * a replacement or a refusal.
 */
#include <signal.h>
#include <sys/stat.h>

#include "court_fixture.h"
#include "court_models/llama_server.h"
#include "court_models/paths.h"
#include "support/process_probe.h"

namespace courttest {
namespace {

namespace fs = std::filesystem;
using court_models::CourtLlamaServer;
using court_models::CourtModelManifest;

class LlamaServer : public QuietNetwork, public ::testing::Test {
 protected:
  TempDir root;
  FakeHttpServer ollama;
  CourtLlamaServer server;
  CourtModelManifest manifest = CourtModelManifest::builtin();
  // Initialised from root, so it has to stay declared after it: members are built in declaration
  // order.
  const fs::path bin = court_models::llama_server_bin_path(root.path()).parent_path();

  LlamaServer() {
    // Matches the four bytes "GGUF" that install() writes, so the small file passes as complete
    // weights.
    manifest.weights.size = 4;
    // With nothing listening here Ollama cannot answer, which leaves the local server as the way
    // to an endpoint until ollama_serves() changes the port.
    manifest.ollama_port = static_cast<std::uint16_t>(testsupport::closed_loopback_port());
  }
  // The body runs before the members are destroyed, so the child is stopped while its folder still
  // exists, even when an ASSERT ended the test early.
  ~LlamaServer() override { server.stop(); }

  void install(bool weights = true) {
    auto exe = root.write("out/vault/court_models/llama_v1/bin/llama-server", llama_stand_in());
    fs::permissions(exe, fs::perms::owner_all);
    if (weights) root.write("out/vault/court_models/models/gemma-4-E2B-it-Q4_0.gguf", "GGUF");
  }
  void ollama_serves() {
    serve_tags(ollama, {"gemma4:e2b"});
    manifest.ollama_port = static_cast<std::uint16_t>(ollama.port());
  }
  std::optional<court_models::LlmEndpoint> ensure(bool enabled = true) {
    return server.ensure_running_endpoint(root.path(), enabled, "gemma4:e2b", manifest);
  }
  // The starts the stand-in recorded.
  std::vector<util::Json> starts() {
    std::vector<util::Json> out;
    // The log appears with the first start, so no file means no start.
    if (!fs::exists(bin / "starts.jsonl")) return out;
    std::istringstream in(testsupport::read_file(bin / "starts.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(util::Json::parse(line));
    return out;
  }
};

TEST_F(LlamaServer, OllamaOrDisabledStartsNothing) {
  install();
  ollama_serves();
  auto e = ensure();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->base_url, "http://127.0.0.1:" + std::to_string(ollama.port()) + "/v1");
  EXPECT_EQ(e->model, "gemma4:e2b");
  EXPECT_FALSE(ensure(false)) << "not enabled: no endpoint even from Ollama";
  EXPECT_TRUE(starts().empty());
  EXPECT_EQ(server.port(), 0);
}

TEST_F(LlamaServer, MissingWeightsStartNothing) {
  install(/*weights=*/false);
  EXPECT_FALSE(ensure());
  EXPECT_TRUE(starts().empty());
}

TEST_F(LlamaServer, StartsOnceReusesAndReplacesAnExitedOne) {
  install();
  auto first = ensure();
  ASSERT_TRUE(first);
  const std::uint16_t port = server.port();
  EXPECT_EQ(first->base_url, "http://127.0.0.1:" + std::to_string(port) + "/v1");
  EXPECT_EQ(first->model, "gemma-4-e2b-it");
  auto recorded = starts();
  ASSERT_EQ(recorded.size(), 1u);
  const auto& s = recorded[0];
  const std::string weights = court_models::gemma_gguf_path(root.path()).string();
  EXPECT_EQ(s["argv"], (util::Json{"-m", weights, "--host", "127.0.0.1", "--port", std::to_string(port), "-c", "4096",
                                    "-ngl", "99", "--threads", "4", "--reasoning", "off", "--reasoning-budget", "0"}));
  EXPECT_EQ(s["ld"], bin.string());
  EXPECT_EQ(fs::canonical(s["cwd"].get<std::string>()), fs::canonical(bin));

  auto again = ensure();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->base_url, first->base_url);
  EXPECT_EQ(starts().size(), 1u) << "a healthy server is reused";

  const int old_pid = *server.pid();
  ASSERT_EQ(::kill(old_pid, SIGKILL), 0);
  // kill() returns before the process is gone; ensure() must meet an ended child, or it could
  // reuse the old one.
  ASSERT_TRUE(testsupport::wait_until_ended(old_pid));
  auto replaced = ensure();
  ASSERT_TRUE(replaced);
  EXPECT_EQ(starts().size(), 2u);
  EXPECT_NE(*server.pid(), old_pid);

  // Copied now because stop() clears the pid that the wait below needs.
  const int pid = *server.pid();
  server.stop();
  EXPECT_EQ(server.port(), 0);
  EXPECT_FALSE(server.pid());
  EXPECT_TRUE(testsupport::wait_until_gone(pid)) << "stopped and reaped";
}

TEST_F(LlamaServer, ServerFailingAtStartLeavesTheObjectIdle) {
  install();
  root.write("out/vault/court_models/llama_v1/bin/fail", "");
  EXPECT_FALSE(ensure());
  // The executable records its start before it fails, hence one start but no port, pid or zombie.
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_EQ(server.port(), 0);
  EXPECT_FALSE(server.pid());
  EXPECT_TRUE(testsupport::zombie_children().empty());
}

}  // namespace
}  // namespace courttest
