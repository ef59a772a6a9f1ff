// The service configuration file: reading with repair, the token's form,
// a file cut at every byte, readers racing to repair it, and the port
// picker.
#include <netinet/in.h>
#include <sys/socket.h>

#include <regex>
#include <set>
#include <thread>

#include "mcp/http_config.h"
#include "server_fixture.h"

namespace {

using namespace mcptest;

// Most tests put some text into the configuration file of a fresh root, load it, and compare both
// the record returned and the bytes left behind. A load either keeps the token and leaves the file
// alone, or mints a new token and writes the whole record back. The threaded test checks that this
// repair happens once for readers arriving together. The port picker needs no file and works with
// real listening sockets on the loopback address.
class HttpConfigTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  fs::path root = tmp.path();
  fs::path file = mcp::mcp_http_config_path(root);
  // Spells the file name out while reading goes through mcp_http_config_path, so the two must
  // agree on the same file.
  void put(const std::string& text) const { tmp.write(".mcp_http.secret.json", text); }
  std::string read() const { return testsupport::read_file(file); }
  Json stored() const { return Json::parse(read()); }
};

// The fixed 4 and the digit from 89ab stand where a version 4 UUID without dashes has its version
// and variant. With 12 + 1 + 3 + 1 + 11 = 28 hex digits and a prefix of 7 characters, a token is
// 35 long.
const std::regex kTokenForm("ts_mcp_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{11}");

TEST_F(HttpConfigTest, MissingFileIsCreatedOnceWithAFreshToken) {
  const auto first = mcp::load_or_init_mcp_http_config(root);
  EXPECT_EQ(first.port, 8765);
  EXPECT_FALSE(first.allow_lan);
  EXPECT_EQ(first.token.size(), 35u);
  EXPECT_TRUE(std::regex_match(first.token, kTokenForm)) << first.token;
  // The file holds the token, so only its owner may read or write it.
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read(), "{\n  \"port\": 8765,\n  \"allow_lan\": false,\n  \"token\": \"" + first.token + "\"\n}\n");
  // The second load must find the file that the first one wrote; a new token here would lock out
  // clients already set up.
  EXPECT_EQ(mcp::load_or_init_mcp_http_config(root).token, first.token);
  std::set<std::string> tokens;
  for (int i = 0; i < 50; ++i) tokens.insert(mcp::generate_mcp_token());
  EXPECT_EQ(tokens.size(), 50u);
}

TEST_F(HttpConfigTest, ReadingRepairsByTheRules) {
  const std::string good = "ts_mcp_good_token_0123";
  struct Case {
    const char* name;
    std::string text;
    std::uint16_t port;
    bool lan;
    bool token_kept;  // else a new token, and the file holds the answer
  };
  // There are three outcomes. A whole number below 1024 is answered as 8765, with the rest kept
  // and the file untouched. A value of the wrong type or range, a repeated key or broken text
  // discards the whole record, so a good port of 9000 is lost as well. A missing or short token is
  // replaced alone and the port stays. The length is taken without outer blanks: 15 characters
  // with 4 blanks count as 11.
  const Case cases[] = {
      {"port 80 read as 8765", R"({"port": 80, "allow_lan": true, "token": ")" + good + "\"}", 8765, true, true},
      {"port 1024 kept", R"({"port": 1024, "token": ")" + good + "\"}", 1024, false, true},
      {"only a port", R"({"port": 9000})", 9000, false, false},
      {"port 70000", R"({"port": 70000, "token": ")" + good + "\"}", 8765, false, false},
      {"port as text", R"({"port": "8765", "token": ")" + good + "\"}", 8765, false, false},
      {"port as a fraction", R"({"port": 9000.0, "token": ")" + good + "\"}", 8765, false, false},
      {"LAN switch as 1", R"({"port": 9000, "allow_lan": 1, "token": ")" + good + "\"}", 8765, false, false},
      {"repeated key", R"({"port": 9000, "port": 9001, "token": ")" + good + "\"}", 8765, false, false},
      {"trailing text", R"({"port": 9000, "token": ")" + good + "\"} x", 8765, false, false},
      {"not JSON", "port=9000", 8765, false, false},
      {"an array", "[9000]", 8765, false, false},
      {"invalid UTF-8", "{\"port\": 9000, \"token\": \"ts_mcp_\xff\xfe_0123456789\"}", 8765, false, false},
      {"eleven characters in blanks", R"({"port": 9000, "token": "  12345678901  "})", 9000, false, false},
      {"exactly twelve", R"({"port": 9000, "token": "123456789012"})", 9000, false, true},
      {"extra key ignored", R"({"port": 9000, "token": ")" + good + R"(", "extra": [1]})", 9000, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.text);
    const auto cfg = mcp::load_or_init_mcp_http_config(root);
    EXPECT_EQ(cfg.port, c.port);
    EXPECT_EQ(cfg.allow_lan, c.lan);
    if (c.token_kept) {
      EXPECT_EQ(cfg.token, Json::parse(c.text)["token"].get<std::string>());
      EXPECT_EQ(read(), c.text) << "nothing to repair: the file is left as it is";
    } else {
      EXPECT_TRUE(std::regex_match(cfg.token, kTokenForm)) << cfg.token;
      // The repaired file must hold exactly the answer, or the next load would give another token.
      EXPECT_EQ(read(), mcp::serialize_mcp_http_config(cfg));
      EXPECT_EQ(mode_of(file), 0600u);
    }
  }
}

TEST_F(HttpConfigTest, FileCutAtEveryByteNeverFailsTheRead) {
  const std::string whole = "{\n  \"port\": 9123,\n  \"allow_lan\": true,\n  \"token\": \"ts_mcp_0123456789abcdef0123456789ab\"\n}\n";
  // The bound is inclusive, so the run goes from the empty file to the whole one.
  for (std::size_t n = 0; n <= whole.size(); ++n) {
    SCOPED_TRACE(n);
    put(whole.substr(0, n));
    const auto cfg = mcp::load_or_init_mcp_http_config(root);
    // Only the final line feed may be missing. One byte less loses the closing brace, and then the
    // defaults apply even though the port and token stood there in full.
    const bool complete = n >= whole.size() - 1;  // the closing brace is there
    if (complete) {
      EXPECT_EQ(cfg.port, 9123);
      EXPECT_TRUE(cfg.allow_lan);
      EXPECT_EQ(cfg.token, "ts_mcp_0123456789abcdef0123456789ab");
    } else {
      EXPECT_EQ(cfg.port, 8765);
      EXPECT_FALSE(cfg.allow_lan);
      EXPECT_TRUE(std::regex_match(cfg.token, kTokenForm));
    }
    // Whatever was read, the file now reads back to the same record.
    auto again = mcp::parse_mcp_http_config(read());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->token, cfg.token);
  }
}

TEST_F(HttpConfigTest, RacingRepairsMintOneToken) {
  for (int round = 0; round < 5; ++round) {
    // Each round starts from a file that needs repair, so all eight threads have a reason to mint.
    put("damaged");
    std::vector<std::string> tokens(8);
    std::vector<std::thread> threads;
    // Each thread writes to its own element; the vector has its full size beforehand, so the
    // references stay valid.
    for (auto& t : tokens) threads.emplace_back([&] { t = mcp::load_or_init_mcp_http_config(root).token; });
    for (auto& t : threads) t.join();
    // If the repairs did not wait for one another, each reader could mint a token of its own, and
    // those whose file was overwritten would go on with one that no longer counts.
    EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), 1u);
    EXPECT_EQ(stored()["token"], tokens[0]);
  }
}

TEST_F(HttpConfigTest, UpdateKeepsWhatItDoesNotChangeAndReportsAFailedSave) {
  put(R"({"port": 9100, "allow_lan": true, "token": "ts_mcp_0123456789abcdef0123456789ab"})");
  // The callback gets the loaded record and changes the port; the switch and the token must come
  // through the rewrite.
  auto r = mcp::update_mcp_http_config(root, [](mcp::PersistedMcpHttpConfig& c) { c.port = 9200; });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(stored(), Json::parse(R"({"port": 9200, "allow_lan": true, "token": "ts_mcp_0123456789abcdef0123456789ab"})"));

  const fs::path missing_root = root / "no/such/folder";
  // Saving does not create missing parent folders, so this is a failure that needs no change of
  // permissions.
  auto failed = mcp::save_mcp_http_config(missing_root, {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("保存 MCP HTTP 配置失败: ")) << failed.error();
}

// The picker is the one test on the fixed candidate ports 8765-8785; other
// programs may hold some of them, so it checks what it can see.
TEST(McpPortPicker, PrefersTheCurrentPortThenTheFirstFreeCandidate) {
  const std::uint16_t mine = free_port();
  // A free current port is kept even when it lies outside the range of candidates.
  EXPECT_EQ(mcp::pick_available_mcp_port(mine), mine);

  // A port with a listener is not free; neither is a privileged one.
  proc_util::Fd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the system picks a free one; getsockname then tells which.
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder.get(), 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t busy = ntohs(a.sin_port);
  EXPECT_FALSE(mcp::mcp_port_is_free(busy));
  // Neither value may be kept while a candidate is free: the first has a listener, and 1000 is
  // below 1024.
  for (std::uint16_t current : {busy, std::uint16_t(1000)}) {
    const std::uint16_t picked = mcp::pick_available_mcp_port(current);
    if (picked == current) continue;  // every candidate is taken on this machine
    EXPECT_GE(picked, 8765);
    EXPECT_LE(picked, 8785);
  }

  // Holding every candidate we can bind leaves the current port.
  std::vector<proc_util::Fd> held;
  for (unsigned p = 8765; p <= 8785; ++p) {
    proc_util::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    a.sin_port = htons(static_cast<std::uint16_t>(p));
    // A bind that fails means another program holds that port, which serves the test just as well.
    // The sockets that succeed are moved into the vector, since they would close at the end of the
    // pass and free the port again.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd.get(), 1) == 0)
      held.push_back(std::move(fd));
  }
  // With no candidate left, the current port comes back unchanged, even though it is privileged or
  // busy, so a caller cannot take the answer as proof that the port is free.
  EXPECT_EQ(mcp::pick_available_mcp_port(1000), 1000);
  EXPECT_EQ(mcp::pick_available_mcp_port(busy), busy);
}

}  // namespace
