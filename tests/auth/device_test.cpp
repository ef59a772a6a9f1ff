/*
 * Checks how the auth library names the machine, derives its fingerprint hash and puts both into
 * telemetry and request data. The fixture writes throwaway machine files into a temporary
 * directory and passes their paths in a DeviceSources value, so results can be compared with fixed
 * texts. Calls without that value read the sources of the real host, which is why their results
 * are compared with each other or checked for not being empty.
 */
#include <sys/stat.h>

#include "auth/device.h"
#include "auth/login.h"
#include "auth_fixture.h"

namespace authtest {
namespace {

class DeviceTest : public AuthTest {
 protected:
  TempDir etc;
  // Sources that point at files of this test only.
  auth::DeviceSources sources(std::optional<std::string> machine_id, std::optional<std::string> machine_info,
                              std::optional<std::string> host) {
    auth::DeviceSources s;
    // An absent value points at another name, not at an empty file. That matters in a loop over
    // cases: the machine-info written for an earlier row is still on disk, and a row with
    // std::nullopt must not pick it up.
    s.machine_info = machine_info ? etc.write("machine-info", *machine_info) : etc / "no-machine-info";
    s.machine_id_files = {machine_id ? etc.write("machine-id", *machine_id) : etc / "no-machine-id"};
    s.host_name = host;
    return s;
  }
  std::filesystem::path device_id() const { return home.path() / ".tessorin" / "device.id"; }
};

TEST_F(DeviceTest, NameFromPrettyNameThenHostNameThenFallback) {
  struct Case {
    std::optional<std::string> info;
    std::optional<std::string> host;
    const char* want;
  } cases[] = {
      {"PRETTY_HOSTNAME=\"Lawyer's Laptop\"\nCHASSIS=laptop\n", "node1", "Lawyer's Laptop"},
      {"PRETTY_HOSTNAME=Desk\n", "node1", "Desk"},
      {"PRETTY_HOSTNAME=\"   \"\n", "node1\n", "node1"},
      {std::nullopt, "  office-pc \n", "office-pc"},
      {std::nullopt, "   ", "Tessorin-Desktop"},
      {"CHASSIS=desktop\n", "", "Tessorin-Desktop"},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::current_device_name(sources(std::nullopt, c.info, c.host)), c.want);
  EXPECT_FALSE(auth::current_device_name().empty());
}

TEST_F(DeviceTest, FingerprintOfMachineIdIsStableAndCreatesNoFile) {
  auto src = sources("3d1219c7c4c5404aaa1f6d2a48adfda4\n", std::nullopt, "h");
  std::string fp = auth::current_device_fingerprint_hash(src);
  // The hash covers a fixed prefix and the trimmed id, so the line end in the file leaves no
  // trace. A changed prefix would give each machine a new fingerprint.
  EXPECT_EQ(fp, util::sha256_hex("ts-device-v1:3d1219c7c4c5404aaa1f6d2a48adfda4"));
  EXPECT_EQ(fp, auth::fingerprint_of("3d1219c7c4c5404aaa1f6d2a48adfda4"));
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(auth::current_device_fingerprint_hash(src), fp);
  EXPECT_FALSE(std::filesystem::exists(device_id()));
}

TEST_F(DeviceTest, WithoutMachineIdAStoredIdentifierIsCreatedOnce) {
  auto src = sources("  \n", std::nullopt, "h");  // blank machine-id counts as none
  std::string first = auth::current_device_fingerprint_hash(src);
  std::string id = testsupport::read_file(device_id());
  // 32 hex digits and 4 hyphens make 36, so the file holds no line end; index 8 is the first
  // hyphen and index 14 opens the third group.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[8], '-');
  EXPECT_EQ(id[14], '4');  // version 4
  struct stat st{};
  ASSERT_EQ(::stat(device_id().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(first, auth::fingerprint_of(id));
  EXPECT_EQ(auth::current_device_fingerprint_hash(src), first);

  // The temporary stream closes at the end of the statement, so the text is written out before the
  // next read.
  std::ofstream(device_id()) << id << "\n";  // a line end changes nothing
  EXPECT_EQ(auth::current_device_fingerprint_hash(src), first);

  std::ofstream(device_id()) << " \n\t";  // blank: replaced by a new identifier
  std::string replaced = auth::current_device_fingerprint_hash(src);
  EXPECT_NE(replaced, first);
  EXPECT_EQ(testsupport::read_file(device_id()).size(), 36u);
}

TEST_F(DeviceTest, TelemetryContextOmitsBlankToken) {
  ScopedEnv env("TS_API_BASE_URL", "https://env.test/");
  auth::PersistedAuthState s;
  s.access_token = "   ";
  save(s);
  auto ctx = auth::get_telemetry_context(false);
  EXPECT_EQ(ctx.base_url, "https://env.test");
  EXPECT_FALSE(ctx.access_token.has_value());
  EXPECT_EQ(ctx.device_fingerprint_hash, auth::current_device_fingerprint_hash());
  s.access_token = " tok ";
  save(s);
  // A token that is not blank keeps its spaces.
  EXPECT_EQ(auth::get_telemetry_context(true).access_token, " tok ");
}

TEST_F(DeviceTest, DeviceFieldsSayWhatThisBuildIs) {
  util::Json body = auth::device_body();
  EXPECT_EQ(body["platform"], "linux");
  EXPECT_EQ(body["app_version"], "0.6.6");
  EXPECT_EQ(body["device_fingerprint_hash"], auth::current_device_fingerprint_hash());
  EXPECT_EQ(body["device_name"], auth::current_device_name());
}

}  // namespace
}  // namespace authtest
