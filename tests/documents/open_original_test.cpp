// Opening an original in the desktop's default application: xdg-open gets
// the canonical path as its one argument, the command answers at once, and
// the tool is reaped when it ends.
#include <chrono>
#include <thread>

#include "documents/documents_fixture.h"
#include "support/process_probe.h"

namespace {

using namespace doctest;
namespace fs = std::filesystem;

std::string wait_for_file(const fs::path& p) {
  // Polls for at most 1000 rounds of 10 ms, about ten seconds, and then reads the file whether or
  // not it appeared.
  for (int i = 0; i < 1000 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return testsupport::read_file(p);
}

TEST(OpenOriginal, AnswersAtOnceAndTheToolIsReaped) {
  DocVault v;
  v.tmp().write("root/inbox/借款 合同.pdf", "%PDF");
  // The recorded path takes a detour through sub/.. so that the canonical path differs from it.
  // The space in the name would show up any splitting by a shell.
  v.run("UPDATE raw_files SET file_name = '借款 合同.pdf', file_rel_path = 'inbox/sub/../借款 合同.pdf'");
  testsupport::TempDir bin;
  // The script writes its process id to a temporary name and renames it, so the file called pid is
  // complete as soon as it exists. It then records its arguments and stays alive for three
  // seconds.
  const auto tool = bin.write("xdg-open", "#!/bin/sh\necho $$ > '" + (bin / "pid.tmp").string() + "'\nmv '" +
                                              (bin / "pid.tmp").string() + "' '" + (bin / "pid").string() +
                                              "'\nprintf '%s\\n' \"$@\" > '" + (bin / "args").string() +
                                              "'\nsleep 3\n");
  fs::permissions(tool, fs::perms::owner_all);
  testsupport::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  // The folder must exist even though the path leaves it again, because the file system resolves
  // sub before it follows the two dots.
  fs::create_directories(v.root() / "inbox/sub");

  Commands cmd(v.root(), v.db());
  const auto started = std::chrono::steady_clock::now();
  auto a = cmd.call("open_doc_in_system_app", {{"caseId", "c1"}, {"docId", "d1"}});
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string canonical = fs::canonical(v.root() / "inbox/借款 合同.pdf").string();
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, canonical);
  // The tool sleeps for 3 seconds, so an answer within 2.5 cannot have waited for its end.
  EXPECT_LT(took, std::chrono::milliseconds(2500)) << "not waited for";

  const pid_t pid = std::stoi(wait_for_file(bin / "pid"));
  // The script prints one line for each argument, so a single line proves that the path arrived
  // whole.
  EXPECT_EQ(wait_for_file(bin / "args"), canonical + "\n");
  EXPECT_TRUE(testsupport::wait_until_gone(pid, std::chrono::seconds(30))) << "left a zombie";
  EXPECT_TRUE(testsupport::zombie_children().empty());
}

TEST(OpenOriginal, MissingToolIsReported) {
  DocVault v;
  v.tmp().write("root/inbox/合同.pdf", "%PDF");
  testsupport::TempDir bin;
  // The search path holds nothing but an empty folder. The PDF itself exists, so the error must
  // come from starting the tool.
  testsupport::ScopedEnv path("PATH", bin.path().string());
  Commands cmd(v.root(), v.db());
  auto a = cmd.call("open_doc_in_system_app", {{"caseId", "c1"}, {"docId", "d1"}});
  EXPECT_TRUE(error_of(a).starts_with("无法调用系统应用打开文件: ")) << error_of(a);
  EXPECT_EQ(text_of(cmd.call("open_doc_in_system_app", {{"caseId", "c1"}, {"docId", "nope"}})),
            "无法查询文书原件记录: Query returned no rows");
}

}  // namespace
