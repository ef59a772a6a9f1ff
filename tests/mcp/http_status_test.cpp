// The status record of the local service and the audit log reader.
#include <fstream>

#include "mcp/http_status.h"
#include "mcp_fixture.h"

namespace {

using namespace mcptest;

// Builds one valid audit record whose number appears both in the time stamp and in the elapsed
// time: line(3) has "t3" and 3. `extra` goes in just before the closing brace and so must begin
// with a comma when it adds a key.
std::string line(int n, const std::string& extra = "") {
  return R"({"ts":"t)" + std::to_string(n) + R"(","client_ip":"127.0.0.1","method":"tools/call","ok":true,)"
         R"("status_code":200,"elapsed_ms":)" + std::to_string(n) + extra + "}";
}

class AuditLogTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  fs::path log = tmp / "mcp_audit.jsonl";
  // Reads the log again on each call and keeps the reader's order, so the stamps show both which
  // lines were taken and how they were sorted.
  std::vector<std::string> stamps() const {
    std::vector<std::string> out;
    for (const auto& e : mcp::read_recent_audit_logs(log)) out.push_back(e.ts);
    return out;
  }
};

TEST_F(AuditLogTest, NewestThirtyValidLinesNewestFirst) {
  // A log that does not exist yet reads as an empty list, not as an error.
  EXPECT_TRUE(mcp::read_recent_audit_logs(log).empty()) << "no log";
  std::string text;
  // 45 lines are 15 more than the reader returns. The newest 30 run from t45 down to t16, since 45
  // - 30 + 1 = 16.
  for (int i = 1; i <= 45; ++i) text += line(i) + "\n";
  tmp.write("mcp_audit.jsonl", text);
  auto s = stamps();
  ASSERT_EQ(s.size(), 30u);
  EXPECT_EQ(s.front(), "t45");
  EXPECT_EQ(s.back(), "t16");
}

TEST_F(AuditLogTest, EachLineIsJudgedOnItsOwn) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // The five valid cases are numbered 1 to 5, which is what the list of stamps below counts on; a
  // new valid case changes that list. Status 70000 is past the 16-bit limit of 65535. The
  // "repeated key" case adds a second "ok" to the one line() already writes. The half line breaks
  // off inside the client address.
  const Case cases[] = {
      {"plain", line(1), true},
      {"optional fields absent read as null", line(2), true},
      {"extra key", line(3, R"(,"extra":[1,2])"), true},
      {"CR before the line end", line(4) + "\r", true},
      {"optional fields given", line(5, R"(,"tool_name":"x","case_id":"c","note":null)"), true},
      {"blank", "   ", false},
      {"plain text", "hello", false},
      {"no ok", R"({"ts":"t","client_ip":"i","method":"m","status_code":200,"elapsed_ms":1})", false},
      {"status 70000", R"({"ts":"t","client_ip":"i","method":"m","ok":true,"status_code":70000,"elapsed_ms":1})", false},
      {"negative time", R"({"ts":"t","client_ip":"i","method":"m","ok":true,"status_code":200,"elapsed_ms":-1})", false},
      {"fractional time", R"({"ts":"t","client_ip":"i","method":"m","ok":true,"status_code":200,"elapsed_ms":1.5})", false},
      {"number as text", R"({"ts":"t","client_ip":"i","method":"m","ok":true,"status_code":"200","elapsed_ms":1})", false},
      {"repeated key", line(6, R"(,"ok":false)"), false},
      {"text after the object", line(7) + " x", false},
      {"tool name of the wrong type", line(8, R"(,"tool_name":5)"), false},
      {"a bad byte", line(9, ",\"note\":\"\xff\""), false},
      {"half a line", line(10).substr(0, 30), false},
  };
  std::string text;
  for (const auto& c : cases) {
    text += c.text + "\n";
    // Each text is judged here by the line parser alone. Reading the joined file afterwards shows
    // that the log reader comes to the same verdicts and carries on past bad lines.
    EXPECT_EQ(mcp::parse_audit_line(c.text).has_value(), c.valid) << c.name;
  }
  tmp.write("mcp_audit.jsonl", text);
  EXPECT_EQ(stamps(), (std::vector<std::string>{"t5", "t4", "t3", "t2", "t1"}))
      << "a bad line costs that line only";
  // The last element is the oldest, t1, whose record leaves out the three optional fields.
  const auto e = mcp::read_recent_audit_logs(log).back();
  EXPECT_FALSE(e.tool_name || e.case_id || e.note);
  // The text is compared whole, so the order of the keys counts, and absent fields must be written
  // as null instead of being left out.
  EXPECT_EQ(mcp::to_json(e).dump(),
            R"({"ts":"t1","client_ip":"127.0.0.1","method":"tools/call","tool_name":null,"case_id":null,)"
            R"("ok":true,"status_code":200,"elapsed_ms":1,"note":null})");
}

// The file grows to 3 MiB, far beyond what is read. A record with a five-digit number takes about
// 109 bytes with its newline, so the newest 30 need some 3.3 kB and lie well inside the last
// mebibyte.
TEST_F(AuditLogTest, OnlyTheLastMebibyteIsRead) {
  std::string text;
  int n = 0;
  while (text.size() < (3u << 20)) text += line(++n) + "\n";
  tmp.write("mcp_audit.jsonl", text);
  auto s = stamps();
  ASSERT_EQ(s.size(), 30u);
  EXPECT_EQ(s.front(), "t" + std::to_string(n));
}

// The shared snippets use the LAN address only when the switch is on and an address is known; in
// the other two cases they fall back to 127.0.0.1.
TEST(McpHttpStatus, UrlsSnippetsAndCommandFollowTheLanSwitch) {
  testsupport::TempDir tmp;
  const std::string token = "ts_mcp_0123456789abcdef0123456789ab";
  struct Case {
    const char* name;
    bool lan;
    std::optional<std::string> lan_ip;
    std::string share_host;
  };
  const Case cases[] = {
      {"LAN on, no address", true, std::nullopt, "127.0.0.1"},
      {"LAN off with an address", false, "192.168.1.7", "127.0.0.1"},
      {"LAN on with an address", true, "192.168.1.7", "192.168.1.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = mcp::build_http_status_payload(true, 8765, c.lan, token, tmp / "none.jsonl", c.lan_ip);
    EXPECT_EQ(s.local_url, "http://127.0.0.1:8765/mcp");
    EXPECT_EQ(s.sse_local_url, "http://127.0.0.1:8765/sse");
    EXPECT_EQ(s.lan_ip, c.lan_ip);
    // The LAN address and its URLs are reported whenever an address is known, even with the switch
    // off. The switch affects the snippets meant for sharing.
    EXPECT_EQ(s.lan_url.has_value(), c.lan_ip.has_value());
    if (c.lan_ip) {
      EXPECT_EQ(*s.sse_lan_url, "http://" + *c.lan_ip + ":8765/sse");
    }
    const std::string mcp_url = "http://" + c.share_host + ":8765/mcp";
    // Compared character by character, as this text is shown for copying: two blanks per level and
    // the keys in alphabetical order.
    EXPECT_EQ(s.share_mcp_json, "{\n  \"mcpServers\": {\n    \"tessorin\": {\n      \"headers\": {\n"
                                "        \"Authorization\": \"Bearer " + token + "\"\n      },\n"
                                "      \"type\": \"http\",\n      \"url\": \"" + mcp_url + "\"\n    }\n  }\n}");
    EXPECT_NE(s.share_sse_json.find("\"url\": \"http://" + c.share_host + ":8765/sse\""), std::string::npos);
    EXPECT_NE(s.share_sse_json.find("\"type\": \"sse\""), std::string::npos);
    EXPECT_EQ(s.claude_http_cmd, "claude mcp add --transport http tessorin \"" + mcp_url +
                                     "\" --header \"Authorization: Bearer " + token + "\"");
    // The log path names a file that was not created, so the list is empty and the status is still
    // built.
    EXPECT_TRUE(s.recent_logs.empty());
  }
  const auto j = mcp::to_json(mcp::build_http_status_payload(false, 9000, false, token, tmp / "x", std::nullopt));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Pins the order of the keys, not just the set of them.
  EXPECT_EQ(keys, (std::vector<std::string>{"running", "port", "allow_lan", "token", "local_url", "lan_ip", "lan_url",
                                            "sse_local_url", "sse_lan_url", "share_mcp_json", "share_sse_json",
                                            "claude_http_cmd", "recent_logs"}));
  // An unknown address is present as null, so a reader of the record finds the key either way.
  EXPECT_TRUE(j["lan_ip"].is_null());
}

}  // namespace
