// The edit of one configuration file against other writers: another
// program changing the file between the read and the rename, and threads
// of this process editing the same file.
#include <fstream>
#include <thread>

#include "mcp/config_file.h"
#include "mcp_fixture.h"

namespace {

using namespace mcptest;

// Each test runs edits through edit_config_file, whose callback gets the text just read and
// returns the new text, and then looks at what the file holds. To play another program, the
// callback itself rewrites the file. That falls between the read and the rename every time, so
// these races need no timing; the test with threads is the one real race. The words here are
// shared by the edits for their messages.
const mcp::ConfigWords kWords{std::nullopt, "读取失败", "写入失败"};

// An edit that appends one line to whatever it read.
mcp::ConfigEdit append_line(const std::string& line) {
  // The return type is written out because the body returns a bare change, which has to be wrapped
  // in the optional and the expected.
  return [line](const mcp::ConfigRead& r) -> std::expected<std::optional<mcp::ConfigChange>, std::string> {
    return mcp::ConfigChange{r.text + line + "\n", false};
  };
}

void rewrite_outside(const fs::path& file, const std::string& text) {
  // The stream is a temporary and closes at the end of the statement, so the new text is on disk
  // before the callback goes on.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

class ConfigFileTest : public HomeTest {};

TEST_F(ConfigFileTest, ChangeBetweenReadAndRenameIsMergedAgain) {
  auto file = put("claude.json", "a\n");
  int calls = 0;
  auto r = mcp::edit_config_file(file, "json.bak", kWords,
                                 [&](const mcp::ConfigRead& read) -> std::expected<std::optional<mcp::ConfigChange>, std::string> {
    // The client rewrites its file while the first merge is on its way.
    if (++calls == 1) rewrite_outside(file, "a\nclient\n");
    // The first call merges into "a" alone, and that result must be dropped, as it lacks the
    // client's line. The second call reads "a" and "client" and adds ours.
    return mcp::ConfigChange{read.text + "ours\n", true};
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(read("claude.json"), "a\nclient\nours\n") << "the client's change is not lost";
  // The backup holds what the second read saw, not the text from before the client's change.
  EXPECT_EQ(read("claude.json.bak"), "a\nclient\n");
}

TEST_F(ConfigFileTest, FileThatKeepsChangingIsLeftToItsWriter) {
  auto file = put("claude.json", "v0\n");
  int calls = 0;
  auto r = mcp::edit_config_file(file, "json.bak", kWords,
                                 [&](const mcp::ConfigRead& read) -> std::expected<std::optional<mcp::ConfigChange>, std::string> {
    // Each version differs in size: a same-size rewrite in the same clock
    // tick would carry the same stamp.
    ++calls;
    // The text grows by one plus sign per call, so the size differs from what was read and the
    // change is noticed each time.
    rewrite_outside(file, "client " + std::string(calls, '+') + "\n");
    return mcp::ConfigChange{read.text + "ours\n", false};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), mcp::kConcurrentChangeMessage);
  // After three tries the edit gives up with an error and writes nothing, so the file ends with
  // the client's third version.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(read("claude.json"), "client +++\n");
}

TEST_F(ConfigFileTest, FileCreatedMeanwhileIsNotOverwritten) {
  const fs::path file = home / "late.json";
  int calls = 0;
  auto r = mcp::edit_config_file(file, "json.bak", kWords,
                                 [&](const mcp::ConfigRead& read) -> std::expected<std::optional<mcp::ConfigChange>, std::string> {
    // At the first read there is no file. Its appearance has to count as a change, or the rename
    // would replace the client's text.
    if (++calls == 1) rewrite_outside(file, "client\n");
    return mcp::ConfigChange{read.text + "ours\n", false};
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read("late.json"), "client\nours\n");
}

TEST_F(ConfigFileTest, EditsFromManyThreadsAllLand) {
  auto file = put("shared.json", "");
  constexpr int kThreads = 6, kEach = 15;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Every append reads the whole file and writes it back, so two edits that overlapped would
      // lose a line. Edits within the process must also not use up each other's tries, since no
      // failure is allowed.
      for (int i = 0; i < kEach; ++i)
        if (!mcp::edit_config_file(file, "json.bak", kWords, append_line(std::to_string(t) + ":" + std::to_string(i))))
          ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string text = read("shared.json");
  // 6 threads with 15 edits each make 90 lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kThreads * kEach);
}

TEST_F(ConfigFileTest, BackupNameReplacesTheLastExtension) {
  struct Case {
    const char* file;
    const char* ext;
    const char* backup;
  };
  // The new ending brings the old one along: mcp.json loses .json and gains .json.bak. A leading
  // dot starts no extension of its own, and a name without an extension just gets the ending
  // added.
  const Case cases[] = {{"mcp.json", "json.bak", "mcp.json.bak"},
                        {".claude.json", "json.bak", ".claude.json.bak"},
                        {".mcp.json", "json.bak", ".mcp.json.bak"},
                        {"settings", "json.bak", "settings.json.bak"},
                        {"config.toml", "toml.bak", "config.toml.bak"}};
  for (const auto& c : cases)
    EXPECT_EQ(mcp::backup_path_for(fs::path("/h") / c.file, c.ext), fs::path("/h") / c.backup) << c.file;
}

}  // namespace
