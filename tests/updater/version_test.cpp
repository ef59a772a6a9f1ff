/*
 * Checks the pure decisions of an update: which version is newer, which digests and file names are
 * acceptable, which mirrors are tried in what order, and which folder gets replaced. Each test
 * runs a table of inputs and wanted results through one or two updater functions, and the streamed
 * text after an expectation tells which row failed. Only the install target test touches the disk,
 * inside a temporary folder.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "updater/download.h"
#include "updater/manifest.h"
#include "updater/target.h"
#include "updater/version.h"

namespace {

namespace fs = std::filesystem;
using updater::compare_semver;

// Reduces the ordering to -1, 0 or 1, so that the table can hold plain numbers.
int cmp(const char* a, const char* b) {
  auto c = compare_semver(a, b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

TEST(Semver, ParsesAndOrdersVersionsByTheReleaseRules) {
  struct Case { const char* a; const char* b; int want; };
  // A leading v is dropped, missing or unreadable parts count as 0, and a fourth part is ignored.
  // A prerelease sorts below its release. Prerelease texts compare character by character, so
  // beta.10 comes before beta.9 because "1" is less than "9". In "+1.2.3" nothing stands before
  // the plus, which leaves 0.0.0. The last row holds the largest unsigned 64-bit number, which
  // must not wrap.
  const Case cases[] = {
      {"v1.2.3", "1.2.3", 0},          {"Vv1.2.3", "1.2.3", 0},       {"1.2", "1.2.0", 0},
      {"1.2.3.9", "1.2.3", 0},         {"1.x.3", "1.0.3", 0},         {"", "0.0.0", 0},
      {" 1.2.3 ", "1.2.3", 0},         {"1.2.3-", "1.2.3", 0},        {"1.2.3", "1.2.3-rc.1", 1},
      {"1.2.3-beta.10", "1.2.3-beta.9", -1}, {"1.2.3-RC.1", "1.2.3-rc.1", 0}, {"1.2.3+build.7", "1.2.3", 0},
      {"1.2.3-rc", "1.2.3-rc.1", -1},  {"1.10.0", "1.9.9", 1},        {"+1.2.3", "0.0.0", 0},
      {"0.6.7", "0.6.6", 1},           {"0.6.5", "0.6.6", -1},        {"18446744073709551615.0.0", "1.0.0", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(cmp(c.a, c.b), c.want) << c.a << " vs " << c.b;
  EXPECT_EQ(updater::parse_semver("1.2.3-RC.1").pre, "rc.1");
  // A plus after the hyphen stays part of the prerelease, whereas the one in "1.2.3+build.7"
  // starts a tail that is ignored.
  EXPECT_EQ(updater::parse_semver("1.2.3-rc+7").pre, "rc+7");
  // An empty prerelease reads as none; otherwise "1.2.3-" would sort below "1.2.3".
  EXPECT_EQ(updater::parse_semver("1.2.3-").pre, std::nullopt);
  EXPECT_EQ(updater::parse_semver("").pre, std::nullopt);
}

TEST(ReleaseTexts, DigestsAndFileNamesAreCheckedAndCleaned) {
  const std::string hex64(64, 'a');
  struct Case { std::string text; bool valid; };
  // Upper case and surrounding white space are accepted: 32 + 32 digits make 64 once trimmed. One
  // digit too few, one too many or a single "g" is refused.
  const Case digests[] = {{hex64, true},
                          {" " + std::string(32, 'A') + std::string(32, 'f') + "\n", true},
                          {std::string(63, 'a'), false},
                          {std::string(65, 'a'), false},
                          {std::string(63, 'a') + "g", false},
                          {"", false}};
  for (const auto& c : digests) EXPECT_EQ(updater::is_valid_sha256_hex(c.text), c.valid) << c.text;
  EXPECT_EQ(updater::sanitize_version_for_filename("1.2.3+b"), "1.2.3b");
  // Slashes, the space and the non-ASCII letter go while dots stay, so the two ".." parts run
  // together as "....xy", with no separator left.
  EXPECT_EQ(updater::sanitize_version_for_filename("../../x y/é"), "....xy");
  // Nothing survives here, so a caller can get an empty string and has to cope with it.
  EXPECT_EQ(updater::sanitize_version_for_filename("+/ "), "");
}

TEST(Mirrors, DomesticPatternsAndOrderFollowTheFlags) {
  struct Probe { const char* url; bool domestic; };
  const Probe probes[] = {{"https://bucket.oss-cn-hangzhou.aliyuncs.com/a", true},
                          {"https://x.cos.ap-shanghai.myqcloud.com/a", true},
                          {"https://DL.TESSORIN.CN/a", true},
                          {"https://help.tessorin.com/r/a", true},
                          {"https://mirror.example.cn/a", true},
                          {"https://example.cn", false},
                          {"https://cdn.example.com/a", false}};
  for (const auto& p : probes) EXPECT_EQ(updater::is_domestic_mirror(p.url), p.domestic) << p.url;

  // Of these six, a is trimmed and kept, c is dropped for plain http, and d is dropped because the
  // scheme is matched in lower case only. That leaves a and e as foreign mirrors, b and f as
  // domestic ones.
  const std::vector<std::string> urls = {" https://a.example.com/x ", "https://b.aliyuncs.com/x", "http://c.example.com/x",
                                         "HTTPS://d.example.com/x", "https://e.example.com/x", "https://f.example.cn/x"};
  struct Case { bool prefer; bool lock; std::vector<std::string> want; };
  // Each group keeps its input order. Without flags the foreign group leads, prefer puts the
  // domestic group first, and lock removes the foreign one altogether.
  const Case cases[] = {
      {false, false, {"https://a.example.com/x", "https://e.example.com/x", "https://b.aliyuncs.com/x", "https://f.example.cn/x"}},
      {true, false, {"https://b.aliyuncs.com/x", "https://f.example.cn/x", "https://a.example.com/x", "https://e.example.com/x"}},
      {true, true, {"https://b.aliyuncs.com/x", "https://f.example.cn/x"}},
  };
  for (const auto& c : cases) {
    auto got = updater::order_mirrors(urls, c.prefer, c.lock);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want) << c.prefer << c.lock;
  }
  // The two failures have their own messages: here a usable HTTPS address exists but the lock
  // rules it out, while below no HTTPS address is left at all.
  EXPECT_EQ(updater::order_mirrors({"https://a.example.com/x"}, true, true).error(),
            "已开启中国境内合规锁，但本次更新尚未配置境内下载镜像");
  EXPECT_EQ(updater::order_mirrors({"http://a.example.com/x", " "}, false, false).error(),
            "未找到可用的 HTTPS 更新镜像地址");
}

TEST(InstallTarget, InstalledTreeIsReplacedBuildAndSourceTreesNever) {
  testsupport::TempDir t;
  const fs::path src = t / "src", build = t / "src/build", other_build = t / "objs";
  // Makes only the folder, with or without the runtime files, and returns the path a program would
  // have there. The program file itself is never created, so the choice cannot depend on its
  // presence.
  auto program_in = [&](const fs::path& dir, bool runtime) {
    if (runtime) t.write(fs::relative(dir / "runtime/core/schema.sql", t.path()).string(), "--");
    else fs::create_directories(dir);
    return dir / "tessorin_desktop";
  };
  const fs::path installed = program_in(t / "opt/Tessorin", true);
  const fs::path bare = program_in(t / "bin", false);
  // This build folder lies below src and is not the one handed over as the build tree, so it is
  // the source tree rule that has to catch it.
  const fs::path in_build = program_in(build, true);
  const fs::path in_source = program_in(src / "dist", true);
  const fs::path in_other_build = program_in(other_build, true);
  const fs::path home = t / "home";
  struct Case { std::optional<fs::path> exe; std::optional<std::string> xdg; fs::path want; };
  // Only a program with runtime files beside it, outside both trees, has its own folder replaced.
  // The other rows fall back to the user's data folder: the given one when it is absolute, as
  // t/data is, else .local/share under home. The relative "relative/data" is ignored.
  const Case cases[] = {
      {installed, std::nullopt, t / "opt/Tessorin"},
      {bare, std::nullopt, home / ".local/share/tessorin/Tessorin"},
      {in_build, (t / "data").string(), t / "data/tessorin/Tessorin"},
      {in_source, std::nullopt, home / ".local/share/tessorin/Tessorin"},
      {in_other_build, std::nullopt, home / ".local/share/tessorin/Tessorin"},
      {std::nullopt, "relative/data", home / ".local/share/tessorin/Tessorin"},
  };
  for (const auto& c : cases) {
    updater::TargetInputs in{c.exe, src, other_build, c.xdg, home};
    EXPECT_EQ(updater::choose_install_target(in), c.want) << (c.exe ? c.exe->string() : "no program");
  }
}

}  // namespace
