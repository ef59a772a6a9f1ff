/*
 * Checks how the saved login state moves between memory and a single JSON file below the home
 * folder. The fixture gives each test its own temporary HOME, so a test starts without a file and
 * either saves a state or writes the file by hand before loading it. Loading has no error result:
 * a missing or damaged file gives the default state. Saving does report failure, and it replaces
 * the file as a whole, which fixes both its content and its permissions.
 */
#include <sys/stat.h>

#include "auth_fixture.h"

namespace authtest {
namespace {

using auth::PersistedAuthState;

class AccountStateTest : public AuthTest {};

TEST_F(AccountStateTest, MissingFileGivesDefaultsAndWritesNothing) {
  EXPECT_EQ(load(), PersistedAuthState{});
  EXPECT_FALSE(std::filesystem::exists(auth::account_state_path()));
  EXPECT_EQ(auth::ts_home_dir(), home.path() / ".tessorin");
}

TEST_F(AccountStateTest, HomeFallsBackToUserProfile) {
  TempDir other;
  ScopedEnv no_home("HOME", std::nullopt);
  ScopedEnv profile("USERPROFILE", other.path().string());
  EXPECT_EQ(auth::ts_home_dir(), other.path() / ".tessorin");
  // The temporary folder starts out empty, so this directory exists only because asking for the
  // path created it.
  EXPECT_TRUE(std::filesystem::is_directory(other.path() / ".tessorin"));
}

TEST_F(AccountStateTest, SaveWritesEightKeysInOrderOwnerOnly) {
  PersistedAuthState s;
  s.api_base_url = "https://gw.example";
  s.gateway_mode = "manual";
  s.last_detected_country = "US";
  s.access_token = "a.b.c";
  s.refresh_token = "r";
  save(s);
  std::string text = testsupport::read_file(auth::account_state_path());
  // Compared byte for byte: key order, two-space indent and the final line break are all part of
  // the format, and fields left unset are written as empty strings.
  EXPECT_EQ(text,
            "{\n"
            "  \"api_base_url\": \"https://gw.example\",\n"
            "  \"gateway_mode\": \"manual\",\n"
            "  \"last_detected_country\": \"US\",\n"
            "  \"last_resolved_gateway\": \"\",\n"
            "  \"pending_otp_gateway\": \"\",\n"
            "  \"token_gateway\": \"\",\n"
            "  \"access_token\": \"a.b.c\",\n"
            "  \"refresh_token\": \"r\"\n"
            "}\n");
  struct stat st{};
  ASSERT_EQ(::stat(auth::account_state_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load(), s);
}

// One bad part discards everything. In the first row access_token is valid, yet it is not taken
// over, because refresh_token is a number.
TEST_F(AccountStateTest, DamagedFileReadsAsDefaultsAsAWhole) {
  const char* cases[] = {
      R"({"access_token": "tok", "refresh_token": 5})",  // one key of the wrong type
      R"({"access_token": "tok",)",                         // cut short
      R"(["access_token"])",                                // not an object
      R"({"access_token": "a", "access_token": "b"})",      // repeated key
      "\xff\xfe{}",                                         // not UTF-8
  };
  for (const char* text : cases) {
    std::filesystem::create_directories(auth::ts_home_dir());
    std::ofstream(auth::account_state_path(), std::ios::binary) << text;
    EXPECT_EQ(load(), PersistedAuthState{}) << text;
  }
}

TEST_F(AccountStateTest, UnknownKeyIsKeptUntilTheNextSaveDropsIt) {
  std::filesystem::create_directories(auth::ts_home_dir());
  std::ofstream(auth::account_state_path()) << R"({"access_token": "tok", "extra": {"x": 1}})";
  PersistedAuthState s = load();
  EXPECT_EQ(s.access_token, "tok");
  // The state has no place for unknown keys, so saving what was loaded writes the known ones only.
  save(s);
  EXPECT_EQ(testsupport::read_file(auth::account_state_path()).find("extra"), std::string::npos);
}

TEST_F(AccountStateTest, SaveReplacesFileThatWasWorldReadable) {
  std::filesystem::create_directories(auth::ts_home_dir());
  // The temporary stream closes at the end of this statement, so the file exists before its mode
  // is changed.
  std::ofstream(auth::account_state_path()) << "{}";
  ::chmod(auth::account_state_path().c_str(), 0644);
  save(PersistedAuthState{});
  struct stat st{};
  ASSERT_EQ(::stat(auth::account_state_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(auth::ts_home_dir())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(AccountStateTest, SaveFailureIsReportedWithPrefix) {
  // A folder where the file belongs cannot be replaced, whoever runs the test.
  std::filesystem::create_directories(auth::account_state_path() / "x");
  // Called directly because the fixture's `save` asserts success.
  auto r = auth::save_persisted_state(PersistedAuthState{});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("保存本地授权状态失败: ")) << r.error();
}

}  // namespace
}  // namespace authtest
