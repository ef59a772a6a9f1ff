/*
 * Checks the read-only probe that asks Ollama for its model list at /api/tags and turns the answer
 * into a record of confirmation, model id, reachability, installation and pull command. One table
 * covers how a setting is matched against the listed names, another covers slow and absent
 * servers, and the last test goes through the probe_court_local_engine command and compares the
 * JSON it returns.
 */
#include "court_env/engine_probe.h"
#include "court_fixture.h"

namespace courttest {
namespace {

using court_env::probe_local_court_engine_readonly;

TEST(OllamaProbe, ModelListRules) {
  FakeHttpServer ollama;
  // Valid JSON that names the wanted model, padded with 5 MiB (5 x 1048576 = 5242880 bytes), so
  // only its size can keep the model from being found.
  const std::string large_list = R"({"models":[{"name":"gemma4:e2b"}],"pad":")" + std::string(5u << 20, 'x') + "\"}";
  struct Case {
    const char* name;
    std::string model_id;
    int status;
    std::string body;
    std::string want_id;
    bool reachable;
    bool installed;
  };
  const Case cases[] = {
      {"blank setting probes the default", "   ", 200, R"({"models":[{"name":"gemma4:e2b"}]})", "gemma4:e2b", true, true},
      {"default alias, any case", "Gemma4:E2B", 200, R"({"models":[{"name":"gemma3n:e2b-it-q4"}]})", "Gemma4:E2B", true,
       true},
      {"tagged needs the exact name", "qwen3:4b", 200, R"({"models":[{"name":"qwen3:4b-instruct"}]})", "qwen3:4b", true,
       false},
      {"untagged takes any tag", "qwen3", 200, R"({"models":[{"name":"qwen3:4b"}]})", "qwen3", true, true},
      {"names trimmed and lower-cased", " qwen3:4b ", 200,
       R"({"models":[{"name":7},"x",{"model":"qwen3:4b"},{"name":" QWEN3:4B "}]})", "qwen3:4b", true, true},
      {"404 is unreachable", "gemma4:e2b", 404, R"({"models":[{"name":"gemma4:e2b"}]})", "gemma4:e2b", false, false},
      {"200 not JSON", "gemma4:e2b", 200, "<html>", "gemma4:e2b", true, false},
      {"models not a list", "gemma4:e2b", 200, R"({"models":{"name":"gemma4:e2b"}})", "gemma4:e2b", true, false},
      {"list over 4 MiB counts as not JSON", "gemma4:e2b", 200, large_list, "gemma4:e2b", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ollama.reply("GET", "/api/tags", c.status, c.body);
    auto p = probe_local_court_engine_readonly(true, c.model_id, static_cast<std::uint16_t>(ollama.port()));
    EXPECT_TRUE(p.confirmed);
    EXPECT_EQ(p.model_id, c.want_id);
    // Built from the trimmed id with its case kept: " qwen3:4b " gives "ollama pull qwen3:4b", and
    // "Gemma4:E2B" stays as typed.
    EXPECT_EQ(p.pull_command, "ollama pull " + c.want_id);
    // Reachability follows the status and installation follows the body: a 200 with an unusable
    // body is reachable but not installed, while a 404 is neither, even with the model listed.
    EXPECT_EQ(p.ollama_reachable, c.reachable);
    EXPECT_EQ(p.model_installed, c.installed);
  }
}

TEST(OllamaProbe, TimeLimitAndNothingListening) {
  FakeHttpServer slow, dragging;
  slow.route("GET", "/api/tags", [](const FakeRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    return FakeResponse{200, R"({"models":[{"name":"gemma4:e2b"}]})"};
  });
  // The answer starts in time; its list ends after the limit.
  dragging.route("GET", "/api/tags", [](const FakeRequest&) {
    FakeResponse r(200, R"({"models":[{"name":"gemma4:e2b"}]})");
    // The 34-byte list goes out in pieces of at most 16 bytes, so it takes three, and two pauses
    // of 900 ms put its end at about 1.8 s, past the 1.2 s limit.
    r.pace_bytes = 16;
    r.pace_delay = std::chrono::milliseconds(900);
    return r;
  });
  const struct {
    const char* name;
    int port;
    bool reachable;
  } cases[] = {{"nothing listening", testsupport::closed_loopback_port(), false},
               {"no answer within 1.2 s", slow.port(), false},
               {"list cut by the limit", dragging.port(), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto begin = std::chrono::steady_clock::now();
    auto p = probe_local_court_engine_readonly(false, "gemma4:e2b", static_cast<std::uint16_t>(c.port));
    auto spent = std::chrono::steady_clock::now() - begin;
    EXPECT_FALSE(p.confirmed);
    EXPECT_EQ(p.ollama_reachable, c.reachable);
    EXPECT_FALSE(p.model_installed);
    EXPECT_LT(spent, std::chrono::milliseconds(2000));
  }
}

class ProbeCommand : public QuietNetwork, public ::testing::Test {};

TEST_F(ProbeCommand, AnswersTheRecordForTheSettings) {
  TempDir root;
  FakeHttpServer ollama;
  serve_tags(ollama, {"gemma4:e2b-it-q4_K_M"});
  Commands cmd(root.path(), /*confirmed=*/false);
  auto m = cmd.control().manifest();
  m.ollama_port = static_cast<std::uint16_t>(ollama.port());
  // The command takes the port from the control's manifest, so the changed copy must be put back
  // before the call.
  cmd.control().set_manifest(m);
  auto r = cmd.call("probe_court_local_engine");
  ASSERT_TRUE(r) << r.error();
  // Compared as text, which also fixes the order of the keys. The listed gemma4:e2b-it-q4_K_M
  // counts as the default gemma4:e2b.
  EXPECT_EQ(util::dump_compact(*r),
            R"({"confirmed":false,"model_id":"gemma4:e2b","ollama_reachable":true,"model_installed":true,)"
            R"("pull_command":"ollama pull gemma4:e2b"})");
}

}  // namespace
}  // namespace courttest
