/*
 * Tests the download of one item from an ordered list of sources: resuming a partial file,
 * checking size and digest, moving on to the next source, cancelling and reporting progress. Two
 * loopback servers play the hub and the mirror, and serve() bends their responses to produce each
 * failure. A run writes to the partial file beside the destination, and the final name appears
 * once the digest matches. The tests therefore look at both paths, and at the Range headers, which
 * show how many bytes a run believed it had.
 */
#include <functional>

#include "court_fixture.h"
#include "court_models/download.h"

namespace courttest {
namespace {

namespace fs = std::filesystem;
using court_models::DownloadItem;
using court_models::download_with_resume_and_verify;

// Larger than the partial files the tests leave behind, so a resumed request still has something
// to fetch.
constexpr std::size_t kSize = 1500000;

// The servers, the event record and the cancel flag last for a whole test and are not reset
// between runs; a test with several runs clears them or allows for what has piled up.
class DownloadTest : public QuietNetwork, public ::testing::Test {
 protected:
  TempDir dir;
  FakeHttpServer hub, mirror;
  RecordingHandle handle;
  std::atomic<bool> cancel{false};
  const std::string body = pattern_bytes(kSize);
  const fs::path dest = dir / "models/weights.gguf";
  const fs::path part = dir / "models/weights.gguf.part";

  // The last two values are the stage name sent in the events and the label woven into their
  // texts.
  DownloadItem item(std::vector<std::string> sources) {
    return {std::move(sources), dest, kSize, util::sha256_hex(body), "gemma4_weights", "权重"};
  }
  // `before` is what earlier items of the same run have contributed and `total` the size of the
  // whole run; the defaults describe a run of one item.
  std::expected<void, std::string> run(std::vector<std::string> sources, std::uint64_t before = 0,
                                       std::uint64_t total = kSize) {
    return download_with_resume_and_verify(item(std::move(sources)), before, total, cancel, handle);
  }
  // `tweak` changes the finished response before it is sent, for example to cut it off or slow it
  // down. Tests call this again for the same server and count on the newer route answering.
  void serve(FakeHttpServer& s, std::string content, std::function<void(FakeResponse&)> tweak = {}) {
    s.route("GET", "/w.gguf", [content = std::move(content), tweak](const FakeRequest&) {
      FakeResponse r(200, content, "application/octet-stream");
      if (tweak) tweak(r);
      return r;
    });
  }
  void write_part(const std::string& bytes) {
    fs::create_directories(part.parent_path());
    dir.write("models/weights.gguf.part", bytes);
  }
};

// The resume rules of one source, each with the partial file it finds.
TEST_F(DownloadTest, PartialFileRules) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> part;  // from the body; "" = no partial file
    std::function<void(FakeResponse&)> tweak;
    std::size_t requests;
    std::string range;  // of the one request
  };
  // Differs from the body, so a 200 response appended to these bytes, instead of replacing them,
  // would fail the digest check.
  const std::string junk = pattern_bytes(1000000, 7);
  // In the first case 1,000,000 bytes are on disk and the server sends the other 500,000. The
  // longer file has 1,500,004 bytes and cannot be a prefix of the body, so it is dropped and the
  // request carries no Range. The complete file needs its digest checked but no request.
  const Case cases[] = {
      {"206 resumes from 1,000,000", [](const std::string& b) { return b.substr(0, 1000000); }, {}, 1,
       "bytes=1000000-"},
      {"200 starts again from 0", [&](const std::string&) { return junk; },
       [](FakeResponse& r) { r.ignore_range = true; }, 1, "bytes=1000000-"},
      {"longer than expected is deleted", [&](const std::string& b) { return b + "tail"; }, {}, 1, ""},
      {"complete is verified without a request", [](const std::string& b) { return b; }, {}, 0, ""},
      {"no partial file", [](const std::string&) { return std::string(); }, {}, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the destination of the previous case too, which would otherwise satisfy the run
    // without any request.
    fs::remove_all(dir / "models");
    hub.clear_requests();
    if (auto p = c.part(body); !p.empty()) write_part(p);
    serve(hub, body, c.tweak);
    auto r = run({hub.url() + "/w.gguf"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(testsupport::read_file(dest), body);
    EXPECT_FALSE(fs::exists(part));
    auto reqs = hub.requests();
    ASSERT_EQ(reqs.size(), c.requests);
    // The complete file leads to no request, so there is no first element to look at.
    if (c.requests == 1) {
      EXPECT_EQ(reqs[0].header("Range"), c.range);
    }
  }
}

TEST_F(DownloadTest, FailingSourcesMoveOnAndTheLastOneIsReported) {
  // Has the expected size, so nothing but the digest can tell it from the body.
  const std::string wrong = pattern_bytes(kSize, 9);
  const std::string url = hub.url() + "/w.gguf";
  struct Case {
    const char* name;
    std::string part;
    std::function<void()> setup;
    std::string message;
    std::size_t part_after;  // bytes of the partial file left
  };
  // What remains of the partial file depends on the failure: HTTP errors leave it as it was, a
  // short body keeps its 5000 bytes for a later resume, and a wrong digest discards everything,
  // since resuming on bad bytes could never succeed.
  const Case cases[] = {
      {"416 with a short partial file", body.substr(0, 1000), [&] { hub.reply("GET", "/w.gguf", 416, ""); },
       "镜像返回 HTTP 416 (" + url + ")", 1000},
      {"404", "", [&] { hub.reply("GET", "/w.gguf", 404, "nope"); }, "镜像返回 HTTP 404 (" + url + ")", 0},
      {"body shorter than expected", "", [&] { serve(hub, body.substr(0, 5000)); },
       "下载字节未完整 (5000 / 1500000 bytes)", 5000},
      {"digest mismatch", "", [&] { serve(hub, wrong); },
       "SHA-256 校验不匹配（期望 " + util::sha256_hex(body).substr(0, 12) + "，实际 " +
           util::sha256_hex(wrong).substr(0, 12) + "）",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "models");
    if (!c.part.empty()) write_part(c.part);
    // The cases share one path on one server, so each route is set just before its run and not
    // when the table is built.
    c.setup();
    auto r = run({url});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
    // A missing partial file counts as 0 bytes.
    EXPECT_EQ(fs::exists(part) ? fs::file_size(part) : 0, c.part_after);
    EXPECT_FALSE(fs::exists(dest));
  }

  const std::string closed = closed_url() + "/w.gguf";
  auto refused = run({closed});
  ASSERT_FALSE(refused);
  // The text after the prefix comes from the failed connection and may vary, so it is not
  // compared.
  EXPECT_TRUE(refused.error().starts_with("连接镜像失败 (" + closed + "): ")) << refused.error();
  EXPECT_EQ(run({}).error(), "未配置可用下载源");
}

TEST_F(DownloadTest, MismatchOnTheHubFetchesTheMirrorFromZero) {
  serve(hub, pattern_bytes(kSize, 3));
  serve(mirror, body);
  auto r = run({hub.url() + "/w.gguf", mirror.url() + "/w.gguf"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(testsupport::read_file(dest), body);
  ASSERT_EQ(mirror.requests().size(), 1u);
  // Without a Range header the mirror sent the whole body, so none of the hub's bytes were kept.
  EXPECT_EQ(mirror.requests()[0].header("Range"), "");
}

TEST_F(DownloadTest, BodyBrokenOffKeepsItsBytesForTheNextSource) {
  serve(hub, body, [](FakeResponse& r) { r.break_after = 300000; });
  auto broken = run({hub.url() + "/w.gguf"});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("网络流中断 (" + hub.url() + "/w.gguf): ")) << broken.error();
  EXPECT_EQ(fs::file_size(part), 300000u);

  // The limit of 300,000 applies to each response, not to the file. The hub resumes at 300,000,
  // breaks off after another 300,000, and the mirror is asked to continue at 600,000.
  serve(hub, body, [](FakeResponse& r) { r.break_after = 300000; });
  serve(mirror, body);
  auto r = run({hub.url() + "/w.gguf", mirror.url() + "/w.gguf"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(hub.requests().back().header("Range"), "bytes=300000-");
  EXPECT_EQ(mirror.requests().at(0).header("Range"), "bytes=600000-");
  EXPECT_EQ(testsupport::read_file(dest), body);
}

TEST_F(DownloadTest, VerifiedDestinationNeedsNothingAndAStaleOneIsReplaced) {
  fs::create_directories(dest.parent_path());
  dir.write("models/weights.gguf", body);
  // The hub has no route yet; the run succeeds on the digest of the existing file alone and
  // reports nothing, not even the verifying stage.
  ASSERT_TRUE(run({hub.url() + "/w.gguf"}));
  EXPECT_EQ(hub.requests().size(), 0u);
  EXPECT_TRUE(progress_events(handle).empty());

  dir.write("models/weights.gguf", pattern_bytes(kSize, 5));  // right size, wrong bytes
  serve(hub, body);
  ASSERT_TRUE(run({hub.url() + "/w.gguf"}));
  EXPECT_EQ(testsupport::read_file(dest), body);
}

TEST_F(DownloadTest, CancelKeepsThePartialFile) {
  // 1,500,000 bytes make 23 blocks, so with 30 ms between them the body takes about 0.7 s and the
  // cancel falls in the middle.
  serve(hub, body, [](FakeResponse& r) {
    r.pace_bytes = 65536;
    r.pace_delay = std::chrono::milliseconds(30);
  });
  std::thread canceller([&] {
    // Gives up after 5 s and sets the flag all the same, so the run is cancelled even if no
    // partial file ever appears.
    for (int i = 0; i < 1000 && !(fs::exists(part) && fs::file_size(part) > 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel = true;
  });
  auto r = run({hub.url() + "/w.gguf", mirror.url() + "/w.gguf"});
  // Joined before the assertions: an early return with the thread still joinable would end the
  // whole test program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "CANCELLED");
  EXPECT_GT(fs::file_size(part), 0u);
  EXPECT_LT(fs::file_size(part), kSize);
  // Cancelling is not a failure of the source, so the next one must not be tried.
  EXPECT_EQ(mirror.requests().size(), 0u);
  EXPECT_EQ(run({hub.url() + "/w.gguf"}).error(), "CANCELLED") << "a set flag stops before any request";
}

// Events count the items before, stay under 99.4 % while bytes come, and the
// first block of an item reports even right after the previous item's event.
TEST_F(DownloadTest, ProgressEventsOfTwoItemsInARow) {
  serve(hub, body);
  ASSERT_TRUE(run({hub.url() + "/w.gguf"}, 0, 2 * kSize));
  auto first = progress_events(handle);
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first.back()["stage"], "verifying");
  EXPECT_EQ(first.back()["label"], "正在校验 权重 完整性 (SHA-256)…");
  EXPECT_EQ(first.back()["downloaded_bytes"], kSize);
  // Half of the run is done, and 99.5 × 1,500,000 / 3,000,000 gives 49.75. The block before it
  // reports the plain share, 50.0, so the percentage steps back slightly here.
  EXPECT_DOUBLE_EQ(first.back()["percent"].get<double>(), 49.75);
  const auto& last_block = first[first.size() - 2];
  EXPECT_EQ(last_block["downloaded_bytes"], kSize) << "the completing block always reports";
  EXPECT_DOUBLE_EQ(last_block["percent"].get<double>(), 50.0);

  // A second item of the same run, its body paced so that it starts at once
  // and then waits.
  fs::remove(dest);
  // The body comes as 400,000, 400,000, 400,000 and 300,000 bytes with pauses of 300 ms, about 0.9
  // s in all.
  serve(hub, body, [](FakeResponse& r) {
    r.pace_bytes = 400000;
    r.pace_delay = std::chrono::milliseconds(300);
  });
  ASSERT_TRUE(run({hub.url() + "/w.gguf"}, kSize, 2 * kSize));
  auto all = progress_events(handle);
  // The handle keeps the events of both runs, so those of the first are cut off.
  std::vector<util::OrderedJson> second(all.begin() + static_cast<long>(first.size()), all.end());
  ASSERT_GE(second.size(), 3u);
  EXPECT_EQ(second.front()["stage"], "gemma4_weights");
  EXPECT_GT(second.front()["downloaded_bytes"].get<std::uint64_t>(), kSize);
  // The first event must fall within the first 400,000 bytes, between 1,500,000 and 1,900,000. Had
  // that block gone unreported, the first event would show more.
  EXPECT_LE(second.front()["downloaded_bytes"].get<std::uint64_t>(), kSize + 400000);
  for (const auto& e : second) {
    // This item ends at 3,000,000 of 3,000,000 bytes, which uncapped would read 100 before the
    // digest has been checked.
    EXPECT_LE(e["percent"].get<double>(), 99.5);
    EXPECT_TRUE(e["error"].is_null());
  }
  EXPECT_GT(second[second.size() - 2]["speed_bps"].get<std::uint64_t>(), 0u) << "a window of 0.6 s has closed";
}

}  // namespace
}  // namespace courttest
