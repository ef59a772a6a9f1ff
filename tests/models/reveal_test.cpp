/*
 * Checks how a file is shown to the user on Linux: a D-Bus call to the file manager comes first,
 * and opening the parent folder is the fallback when that call fails. Small shell scripts placed
 * first in PATH take the place of both tools, and each leaves its arguments in a file that the
 * tests read back. The scripts must be created before the call under test.
 */
#include <chrono>
#include <thread>

#include "sidecar/model_probe.h"
#include "support/temp_dir.h"

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// Stand-ins for dbus-send and xdg-open that record their arguments, one a line.
class RevealTest : public ::testing::Test {
 protected:
  TempDir bin;
  TempDir files;
  // Built after bin, whose path it needs. The system directories stay in PATH because the scripts
  // call mv.
  ScopedEnv path{"PATH", bin.path().string() + ":/usr/bin:/bin"};

  void tool(const std::string& name, int exit_code) {
    // The arguments go to a temporary name and are then renamed, so a reader that polls for the
    // final name cannot catch a half-written file.
    auto p = bin.write(name, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (bin / (name + ".args")).string() + ".tmp'\nmv '" +
                                 (bin / (name + ".args")).string() + ".tmp' '" + (bin / (name + ".args")).string() +
                                 "'\nexit " + std::to_string(exit_code) + "\n");
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  // The recorded arguments; waits a little for a tool that is not waited for.
  std::vector<std::string> args_of(const std::string& name) {
    auto p = bin / (name + ".args");
    // Waits at most 200 times 10 ms, about two seconds.
    for (int i = 0; i < 200 && !std::filesystem::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> out;
    std::istringstream in(testsupport::read_file(p));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

TEST_F(RevealTest, AsksTheFileManagerWithAnEscapedUri) {
  tool("dbus-send", 0);
  tool("xdg-open", 0);
  // The comma matters most: dbus-send separates array elements with it, so unescaped it would
  // split the address in two. It becomes %2C, and each byte of the Chinese characters is escaped
  // as well.
  auto file = files.write("案卷 1/a,b 'c'.pdf", "x");
  ASSERT_TRUE(sidecar::reveal_in_finder(file.string()).has_value());
  auto args = args_of("dbus-send");
  ASSERT_EQ(args.size(), 8u);
  EXPECT_EQ(args[5], "org.freedesktop.FileManager1.ShowItems");
  EXPECT_EQ(args[6], "array:string:file://" + files.path().string() +
                         "/%E6%A1%88%E5%8D%B7%201/a%2Cb%20%27c%27.pdf");
  // Leaves time for a wrongly started xdg-open to write its file before its absence is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(std::filesystem::exists(bin / "xdg-open.args"));
}

TEST_F(RevealTest, WithoutFileManagerOpensTheParentFolder) {
  tool("dbus-send", 1);
  tool("xdg-open", 0);
  // The name looks like a command option, but just the folder is handed over.
  auto file = files.write("sub dir/-rf.pdf", "x");
  ASSERT_TRUE(sidecar::reveal_in_finder(file.string()).has_value());
  EXPECT_EQ(args_of("xdg-open"), std::vector<std::string>{(files / "sub dir").string()});
}

TEST_F(RevealTest, MissingPathStartsNothing) {
  tool("dbus-send", 0);
  // The leading space must come back in the message, which quotes the path as given.
  std::string missing = " " + (files / "gone.pdf").string();
  auto r = sidecar::reveal_in_finder(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "文件不存在: " + missing);
  EXPECT_FALSE(std::filesystem::exists(bin / "dbus-send.args"));
}

TEST_F(RevealTest, NoToolAtAllIsReported) {
  auto file = files.write("a.pdf", "x");
  // Narrows PATH to the empty bin directory, so tools installed on the system cannot be found
  // either.
  ScopedEnv empty_path("PATH", bin.path().string());
  auto r = sidecar::reveal_in_finder(file.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("无法打开访达: ")) << r.error();
}

}  // namespace
