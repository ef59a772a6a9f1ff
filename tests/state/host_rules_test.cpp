/*
 * Checks the rules that judge an endpoint by its address: which host it names, how near that host
 * is, and whether it may be used. The host is sorted into loopback, private, public or invalid.
 * Admission by security level and the data residency test are then checked on whole addresses,
 * with results that follow these scopes. An address whose host is missing or ambiguous is invalid.
 */
#include <gtest/gtest.h>

#include "state/host_rules.h"

namespace {

using namespace std::literals;

// The url is a string_view because one row holds a NUL in the middle of its address: a const char*
// would end there and the test would see only 127.0.0.1.
struct HostCase {
  std::string_view url;
  const char* host;
  const char* scope;
};

TEST(HostRules, HostAndScopeOfAddresses) {
  const HostCase cases[] = {
      {"HTTP://LOCALHOST:11434/v1", "localhost", "loopback"},
      {"http://127.0.0.1:1234/v1", "127.0.0.1", "loopback"},
      {"http://127.8.9.10/", "127.8.9.10", "loopback"},
      {"http://[::1]:8080/v1", "::1", "loopback"},
      {"http://user:pw@10.1.2.3:8000/v1", "10.1.2.3", "private"},
      {"http://[fd12:3456::1]:8000/v1", "fd12:3456::1", "private"},
      {"http://[fe80::1]/", "fe80::1", "private"},
      {"http://172.16.0.1", "172.16.0.1", "private"},
      {"http://172.31.255.255", "172.31.255.255", "private"},
      {"http://172.32.0.1", "172.32.0.1", "public"},
      {"http://192.168.1.5:8000", "192.168.1.5", "private"},
      {"http://169.254.1.1", "169.254.1.1", "private"},
      {"http://100.64.0.1", "100.64.0.1", "public"},
      {"http://0.0.0.0:80", "0.0.0.0", "public"},
      {"http://[2001:db8::1]/", "2001:db8::1", "public"},
      {"http://gpu-box.lan:8000/v1", "gpu-box.lan", "private"},
      {"https://models.corp.internal/v1", "models.corp.internal", "private"},
      {"http://mac-studio.local:1234", "mac-studio.local", "private"},
      {"10.0.0.7:8000", "10.0.0.7", "private"},
      {"localhost:11434/v1", "localhost", "loopback"},
      {"  https://API.DeepSeek.com  ", "api.deepseek.com", "public"},
      {"", "", "invalid"},
      {"   ", "", "invalid"},
      {"http:///v1", "", "invalid"},
      // The authority ends at "?" or "#": user information cannot be faked
      // from the query or the fragment.
      {"http://evil.example?@10.0.0.1/v1", "evil.example", "public"},
      {"http://evil.example#@127.0.0.1/v1", "evil.example", "public"},
      {"http://a@b@10.0.0.1/v1", "10.0.0.1", "private"},
      // Clients disagree on the host of an authority with a backslash, a
      // control character or white space (libcurl and Python send the first
      // to evil.example): no host, so invalid.
      {"http://10.0.0.1\\@evil.example/v1", "", "invalid"},
      {"http://127.0.0.1\\0.evil.example/v1", "", "invalid"},
      {"http://evil.example\\@192.168.0.1/v1", "", "invalid"},
      {"http://127.0.0.1\0.evil.example/v1"sv, "", "invalid"},
      {"http://127.0.0.1\t.evil.example/v1", "", "invalid"},
      {"http://10.0.0.1 @evil.example/v1", "", "invalid"},
      {"http://10.0.0.1\u3000@evil.example", "", "invalid"},
      {"http://10.0.0.1\u0085@evil.example", "", "invalid"},
      {"10.0.0.1\\@evil.example", "", "invalid"},
      // Outside the authority they change nothing.
      {"http://10.0.0.1/v1\\x y", "10.0.0.1", "private"},
      // A "://" inside a path or query is no scheme.
      {"evil.example/x?u=http://10.0.0.1", "evil.example", "public"},
  };
  // The scope is worked out from the whole address and not from the expected host, so a row also
  // fails when the two functions read an address differently.
  for (const auto& c : cases) {
    EXPECT_EQ(state::extract_host_from_url(c.url), c.host) << c.url;
    EXPECT_EQ(state::classify_host_scope(c.url), c.scope) << c.url;
  }
}

TEST(HostRules, SecurityLevelAdmission) {
  struct Case {
    const char* url;
    const char* level;
    bool allowed;
  };
  // The rows show local_only taking loopback alone, on_premise also private hosts, and saas and
  // byok public ones. Level names are matched exactly: "LOCAL_ONLY", "cloud" and an empty level
  // are refused even for localhost, so an unknown level closes access. An empty address is refused
  // even under saas.
  const Case cases[] = {
      {"https://api.deepseek.com", "saas", true},    {"https://api.deepseek.com", "byok", true},
      {"https://api.deepseek.com", "local_only", false}, {"https://api.deepseek.com", "on_premise", false},
      {"http://127.0.0.1:11434/v1", "local_only", true}, {"http://10.0.0.2/v1", "local_only", false},
      {"http://10.0.0.2/v1", "on_premise", true},   {"http://localhost/v1", "on_premise", true},
      {"", "saas", false},                          {"", "byok", false},
      {"http://localhost/v1", "", false},           {"http://localhost/v1", "LOCAL_ONLY", false},
      {"http://localhost/v1", "cloud", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(state::is_endpoint_allowed_for_security(c.url, c.level), c.allowed) << c.url << " / " << c.level;
}

TEST(HostRules, DataResidencyTest) {
  struct Case {
    const char* url;
    bool compliant;
  };
  // Loopback and private hosts pass whatever their name, while a public host must equal a listed
  // domain or end in one after a dot. A "cn" label at the front, as in cn.example.com, does not
  // count, and an empty address fails.
  const Case cases[] = {
      {"http://127.0.0.1:11434/v1", true},
      {"http://10.20.30.40:8000/v1", true},
      {"http://gpu.lan/v1", true},
      {"https://api.moonshot.cn/v1", true},
      {"https://open.bigmodel.cn/api/paas/v4", true},
      {"https://dashscope.aliyuncs.com/compatible-mode/v1", true},
      {"https://api.deepseek.com", true},
      {"https://deepseek.com", true},
      {"https://ark.cn-beijing.volces.com/api/v3", true},
      {"https://api.tessorin.cn/v1/llm", true},
      {"https://tessorin.cn", true},
      {"https://api.openai.com/v1", false},
      {"https://generativelanguage.googleapis.com", false},
      // A suffix counts only at a label boundary.
      {"https://notdeepseek.com/v1", false},
      {"https://evil-aliyuncs.com", false},
      {"https://cn.example.com", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(state::is_cn_compliant_endpoint(c.url), c.compliant) << c.url;
}

}  // namespace
