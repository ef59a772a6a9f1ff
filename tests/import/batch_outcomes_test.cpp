// What a batch reports against what it did: duplicates, archives cut short
// by a cancel or by the unpack bound, and failures that are not the network.
#include <gtest/gtest.h>

#include <algorithm>

#include "import/batch_rig.h"
#include "support/fake_http.h"

namespace {

using namespace importtest;
using Events = std::vector<util::OrderedJson>;

// Keeps the order in which the events were recorded, so a caller can index the result by arrival.
std::vector<std::string> messages_of(const Events& evs, const std::string& event) {
  std::vector<std::string> out;
  for (const auto& ev : evs)
    if (ev["event"] == event) out.push_back(ev["message"]);
  return out;
}

std::size_t count_of(const Events& evs, const std::string& event) { return messages_of(evs, event).size(); }

TEST(BatchOutcomes, SameContentUnderTwoNamesWasReportedAsTwoImportsButStoredOnce) {
  BatchRig rig;
  const std::string text = "甲方：张三\n2021年4月1日，李四向甲方借款 5000 元。\n";
  const auto a = rig.e.write("a.txt", text);
  const auto b = rig.e.write("copies/b.txt", text);
  const auto c = rig.e.write("c.txt", "乙方：王五\n");
  // The duplicate still counts as a success: three inputs give 3 / 3, while the case gains two
  // documents.
  const auto job = rig.start({a, b, c});
  auto final = rig.wait_final(job);
  EXPECT_EQ(final["message"], "批量任务结束：成功 3 / 3 份，其中 1 份与已入库文书内容相同，失败 0 份。");
  auto done = messages_of(rig.events(job), "item_completed");
  ASSERT_EQ(done.size(), 3u);
  // Index 1 relies on the items finishing in the order in which they were passed to start.
  EXPECT_EQ(done[1], "《b.txt》与已入库文书《a》内容相同，未重复入库");
  // The first copy stays; nothing reported as imported is missing.
  EXPECT_EQ(rig.e.count("SELECT COUNT(*) FROM documents WHERE case_id = 'c1'"), 2);
  // group_concat promises no order of its own, so the subquery sorts the names first.
  EXPECT_EQ(rig.e.text("SELECT group_concat(file_name, ',') FROM (SELECT file_name FROM raw_files ORDER BY file_name)"),
            "a.txt,c.txt");

  // The same file again under its own path is replaced, not a duplicate:
  // the final text is today's.
  const auto again = rig.start({a});
  // Without a duplicate in the batch, the summary drops that clause instead of reporting a zero.
  EXPECT_EQ(rig.wait_final(again)["message"], "批量任务结束：成功 1 / 1 份，失败 0 份。");
  EXPECT_EQ(rig.e.count("SELECT COUNT(*) FROM documents WHERE case_id = 'c1'"), 2);
}

TEST(BatchOutcomes, CancelInsideAnArchiveKeptStartingEntriesAndCountedNoneCancelled) {
  BatchRig rig;
  rig.script_office_runner();
  rig.use_local_endpoint();  // an archive needs one to start
  // slow.txt goes in first, so the 20 other entries are still waiting while it hangs.
  std::vector<std::pair<std::string, std::string>> entries{{"slow.txt", "x"}};
  for (int i = 0; i < 20; ++i) entries.emplace_back("f" + std::to_string(i) + ".txt", "甲方：张三\n");
  const fs::path zip = rig.e.root() / "inbox" / "bundle.zip";
  fs::create_directories(zip.parent_path());
  make_zip(zip, entries);
  const auto job = rig.start({zip});
  // The cancel must arrive while slow.txt is running; sent earlier, it could stop the job before
  // any entry had started.
  rig.wait_for(job, [](const util::OrderedJson& ev) { return ev["stage"] == "transcribing"; });
  ASSERT_EQ(rig.call("cancel_import_job", {{"jobId", job}}).value(), true);
  auto final = rig.wait_final(job);
  EXPECT_EQ(final["stage"], "batch_cancelled");
  // The batch counts the archive as one item, hence 1 cancelled here. The archive's own message
  // counts entries: slow.txt plus f0 to f19 makes 21.
  EXPECT_EQ(final["message"], "批量任务已中止：成功 0 份，失败 0 份，已取消 1 份。");
  const auto evs = rig.events(job);
  EXPECT_EQ(count_of(evs, "init"), 1u) << "no entry is started after the cancel";
  EXPECT_EQ(messages_of(evs, "item_cancelled").back(), "压缩包《bundle.zip》已中止：已入库 0 份，已取消 21 份");
}

TEST(BatchOutcomes, ArchiveStoppedAtTheSizeBoundSaidNothingImportable) {
  // The engine's bound lowered to 4 KiB stands for 4 GiB.
  testsupport::ScopedEnv bound("TESSORIN_ZIP_MAX_BYTES", "4096");
  BatchRig rig;
  rig.use_local_endpoint();
  // Deflate shrinks 10000 equal bytes to far less than 4096, so it is the unpacked size that
  // crosses the bound.
  const std::string big(10000, 'a');
  struct Case {
    std::string zip;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string event, message;
  };
  // The bound's text is the whole message when nothing was unpacked before it, and is appended to
  // a success when a.txt came first. tools.zip stays under the bound and gets the general text.
  const std::vector<Case> cases{
      {"big.zip", {{"big.txt", big}}, "zip_empty_or_failed", "压缩包解压后超过 4 GiB 上限，已停止解压"},
      {"part.zip", {{"a.txt", "甲方：张三\n"}, {"big.txt", big}, {"b.txt", "乙方：王五\n"}}, "item_completed",
       "压缩包《part.zip》解包并入库完成（共 1 页）；压缩包解压后超过 4 GiB 上限，已停止解压"},
      {"tools.zip", {{"tool.exe", "x"}}, "zip_empty_or_failed", "压缩包《tools.zip》内未发现可解析证据或解析未完成"},
  };
  for (const auto& c : cases) {
    const fs::path zip = rig.e.root() / "inbox" / c.zip;
    fs::create_directories(zip.parent_path());
    make_zip(zip, c.entries);
    const auto job = rig.start({zip});
    rig.wait_final(job);
    const auto evs = rig.events(job);
    // Entries inside the archive can report item_completed too, so a success is accepted only if
    // its message speaks of the archive.
    const auto it = std::ranges::find_if(evs, [](const auto& ev) {
      return ev["stage"] == "failed" ||
             (ev["event"] == "item_completed" && ev["message"].template get<std::string>().starts_with("压缩包"));
    });
    ASSERT_NE(it, evs.end()) << c.zip;
    EXPECT_EQ((*it)["event"], c.event) << c.zip;
    EXPECT_EQ((*it)["message"], c.message) << c.zip;
  }
  // Only part.zip holds b.txt, placed after big.txt, so a zero shows that unpacking stopped there
  // and did not merely skip the large entry.
  EXPECT_EQ(rig.e.count("SELECT COUNT(*) FROM raw_files WHERE file_name = 'b.txt'"), 0) << "nothing after the bound";
}

TEST(BatchOutcomes, EmptyImageAndServerErrorWereReportedAsNetworkFailures) {
  // Declared before the rig and therefore destroyed after it, so the server outlives the engine
  // that sends to it.
  testsupport::FakeHttpServer vision;
  vision.reply("POST", "/v1/chat/completions", 500, R"({"error": {"message": "internal"}})");
  BatchRig rig;
  rig.use_local_endpoint(vision.url() + "/v1");
  // The runner looks at no more than the signature before it sends a picture.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, '\0');
  const auto job = rig.start({rig.e.write("empty.png", ""), rig.e.write("page.png", png)});
  auto final = rig.wait_final(job);
  EXPECT_EQ(final["message"], "批量任务结束：成功 0 / 2 份，失败 2 份。");
  struct Case {
    std::uint64_t index;
    std::string event, says;
  };
  // The index is the file's place in the start call: 0 is the empty file, which fails before any
  // request, and 1 is the picture that gets the server's 500.
  const Case cases[] = {{0, "IMAGE_UNREADABLE", "图片文件为空或已损坏"}, {1, "HTTP_500", "HTTP 500"}};
  const auto evs = rig.events(job);
  for (const auto& c : cases) {
    const auto failed = std::ranges::find_if(evs, [&](const auto& ev) {
      return ev["item_index"] == c.index && ev["stage"] == "failed";
    });
    ASSERT_NE(failed, evs.end()) << c.event;
    EXPECT_EQ((*failed)["event"], c.event);
    const std::string message = (*failed)["message"];
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    // The user must not be told to look at the network (网络) when the file is empty or the server
    // did answer.
    EXPECT_EQ(message.find("网络"), std::string::npos) << message;
  }
  EXPECT_EQ(count_of(evs, "NETWORK_ERROR"), 0u) << "no network alert";
  EXPECT_EQ(vision.count("/v1/chat/completions"), 3u) << "the empty image was never sent; the other was tried 3 times";
}

}  // namespace
