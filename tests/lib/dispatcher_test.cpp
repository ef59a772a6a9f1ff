/*
 * Sends calls through the dispatcher with a small table of commands made for the tests, and checks
 * the answers and error texts that come back. Each test builds its own Dispatcher from the
 * fixture's state, handle and table, and passes replies that file their answers under a tag. Quick
 * commands answer before dispatch returns, so their answers are read at once; Async ones answer
 * from pool threads, so the test waits for a number of answers first. The slow command is steered
 * through two atomics that the fixture shares with the test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "lib/dispatcher.h"
#include "support/recording_handle.h"
#include "support/temp_dir.h"

namespace {

using lib::Answer;
using lib::Shape;

// Collects answers that may arrive on pool threads.
struct Answers {
  // Guards got, which pool threads append to.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Answer>> got;
  // The reply keeps a pointer to this object, so the collector must outlive every call it was
  // handed to.
  lib::Reply reply_for(std::string tag) {
    return [this, tag](Answer a) {
      std::lock_guard<std::mutex> l(m);
      got.emplace_back(tag, std::move(a));
      // Notified with the lock still held, so a waiting test cannot see the last answer and
      // destroy cv while this call is running.
      cv.notify_all();
    };
  }
  // Waits for n answers in total, counting those that came before the call, and returns false if
  // the limit passes first.
  bool wait_for(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, limit, [&] { return got.size() >= n; });
  }
};

struct DispatcherTest : ::testing::Test {
  // Declared before app, which is built from its path; members are set up in this order and torn
  // down in reverse.
  testsupport::TempDir root;
  std::shared_ptr<state::AppState> app =
      std::make_shared<state::AppState>(root.path(), root / "out/vault/tessorin.db", "python3");
  std::shared_ptr<testsupport::RecordingHandle> handle = std::make_shared<testsupport::RecordingHandle>();
  // The slow bodies spin until this is no longer 0, so a test that starts them has to set it
  // before it ends.
  std::atomic<int> release{0};
  std::atomic<int> running{0};

  lib::CommandTable table() {
    lib::CommandTable t;
    t["set_case_group"] = {Shape::Quick, [](lib::Call& c) -> Answer {
                             // A failed read does not throw but is remembered in args, so the body
                             // reads all its parameters and then checks ok() once before using
                             // them.
                             auto case_id = c.args.req<std::string>("caseId");
                             auto group = c.args.opt<std::string>("groupName");
                             if (!c.args.ok()) return std::unexpected(c.args.error());
                             return util::OrderedJson{{"case_id", case_id}, {"group", group ? util::OrderedJson(*group) : nullptr}};
                           }};
    t["toggle"] = {Shape::Quick, [](lib::Call& c) -> Answer {
                     auto flag = c.args.req<bool>("isOurClient");
                     auto n = c.args.req<std::uint32_t>("limit");
                     if (!c.args.ok()) return std::unexpected(c.args.error());
                     return util::OrderedJson{flag, n};
                   }};
    t["explode"] = {Shape::Async, [](lib::Call& c) -> Answer {
                      if (c.args.req<bool>("fail")) throw std::runtime_error("boom");
                      return util::OrderedJson("fine");
                    }};
    // The third field replaces the default prefix that a failure message starts with.
    t["own_prefix"] = {Shape::Async, [](lib::Call&) -> Answer { throw std::runtime_error("gone"); }, "翻译后台任务异常"};
    t["starved"] = {Shape::Async, [](lib::Call&) -> Answer { throw std::bad_alloc(); }, "读取原生电子原件异常"};
    t["slow"] = {Shape::Async, [this](lib::Call&) -> Answer {
                   // Counted before the wait, so the test can tell how many bodies are inside at
                   // the same time.
                   ++running;
                   while (release == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                   return util::OrderedJson(nullptr);
                 }};
    return t;
  }
};

TEST_F(DispatcherTest, NamesMatchExactlyAndArgumentsAreReadByKey) {
  lib::Dispatcher d(app, handle, table());
  Answers answers;
  // An unknown name makes dispatch return false; the caller words the refusal with
  // command_not_found.
  EXPECT_FALSE(d.dispatch("Set_Case_Group", {{"caseId", "c"}}, answers.reply_for("x")));
  EXPECT_EQ(lib::command_not_found("Set_Case_Group"), "Command Set_Case_Group not found");

  struct Case { util::Json args; std::string want; };
  // A null counts as missing: it gives null for the optional groupName and the missing key error
  // for the required caseId. Keys the command does not know are ignored.
  const Case cases[] = {
      {{{"caseId", "c1"}, {"groupName", "G"}, {"unknown", 1}}, R"({"case_id":"c1","group":"G"})"},
      {{{"caseId", "c1"}, {"groupName", nullptr}}, R"({"case_id":"c1","group":null})"},
      {{{"caseId", "c1"}}, R"({"case_id":"c1","group":null})"},
      {util::Json::object(),
       "invalid args `caseId` for command `set_case_group`: command set_case_group missing required key caseId"},
      {{{"caseId", nullptr}},
       "invalid args `caseId` for command `set_case_group`: command set_case_group missing required key caseId"},
      {{{"caseId", 5}}, "invalid args `caseId` for command `set_case_group`: invalid type: integer `5`, expected a string"},
      {{{"caseId", "c"}, {"groupName", true}},
       "invalid args `groupName` for command `set_case_group`: invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : cases) {
    Answers a;
    ASSERT_TRUE(d.dispatch("set_case_group", c.args, a.reply_for("q")));
    ASSERT_EQ(a.got.size(), 1u) << "a quick command answers before dispatch returns";
    const Answer& got = a.got[0].second;
    // An answer is compared as JSON and a failure as its text, so one expected string serves both.
    EXPECT_EQ(got ? util::dump_compact(*got) : got.error(), c.want) << c.args.dump();
  }
  // The first unreadable argument ends the reading, in parameter order.
  Answers a;
  // The required limit is missing here too, yet only the first failure is reported.
  d.dispatch("toggle", {{"isOurClient", "yes"}}, a.reply_for("t"));
  EXPECT_EQ(a.got[0].second.error(),
            "invalid args `isOurClient` for command `toggle`: invalid type: string \"yes\", expected a boolean");
  Answers b;
  d.dispatch("toggle", {{"isOurClient", true}, {"limit", 1.5}}, b.reply_for("t"));
  EXPECT_EQ(b.got[0].second.error(),
            "invalid args `limit` for command `toggle`: invalid type: floating point `1.5`, expected an integer");
}

TEST_F(DispatcherTest, WorkerFailureBecomesTheMessageAndTheNextCallWorks) {
  lib::Dispatcher d(app, handle, table());
  Answers a;
  d.dispatch("explode", {{"fail", true}}, a.reply_for("1"));
  // The failure is waited for before the next call goes out, so that call runs on a pool where a
  // body has already thrown.
  ASSERT_TRUE(a.wait_for(1));
  d.dispatch("explode", {{"fail", false}}, a.reply_for("2"));
  d.dispatch("own_prefix", util::Json::object(), a.reply_for("3"));
  ASSERT_TRUE(a.wait_for(3));
  // The last two calls may finish in either order, so answers are looked up by tag and not by
  // position.
  std::map<std::string, Answer> by_tag(a.got.begin(), a.got.end());
  EXPECT_EQ(by_tag.at("1").error(), "后台任务执行异常: boom");
  EXPECT_EQ(*by_tag.at("2"), "fine");
  EXPECT_EQ(by_tag.at("3").error(), "翻译后台任务异常: gone");
}

// Memory running out in a body was answered "std::bad_alloc"; an answer
// whose sending ran out of memory left the call without any answer.
TEST_F(DispatcherTest, RunningOutOfMemoryIsAnsweredAsAMessage) {
  lib::Dispatcher d(app, handle, table());
  Answers a;
  d.dispatch("starved", util::Json::object(), a.reply_for("body"));
  ASSERT_TRUE(a.wait_for(1));
  EXPECT_EQ(a.got[0].second.error(), "读取原生电子原件异常: 内存不足");
  // A reply that cannot send its answer gets the message in its place.
  auto failing_once = [&a](std::string tag) {
    // Shared between copies of the reply, so it throws once altogether, however often the
    // dispatcher copies it.
    auto tries = std::make_shared<int>(0);
    lib::Reply inner = a.reply_for(std::move(tag));
    return [tries, inner](Answer answer) {
      if ((*tries)++ == 0) throw std::bad_alloc();
      inner(std::move(answer));
    };
  };
  // The exception must not reach the caller. That matters most for the quick command, which
  // replies on the calling thread.
  EXPECT_NO_THROW(d.dispatch("explode", {{"fail", false}}, failing_once("async")));
  EXPECT_NO_THROW(d.dispatch("set_case_group", {{"caseId", "c"}}, failing_once("quick")));
  ASSERT_TRUE(a.wait_for(3));
  std::map<std::string, Answer> by_tag(a.got.begin(), a.got.end());
  // The body itself succeeded with "fine"; the message takes its place because the first sending
  // failed. The quick command gets the same default prefix.
  EXPECT_EQ(by_tag.at("async").error(), "后台任务执行异常: 内存不足");
  EXPECT_EQ(by_tag.at("quick").error(), "后台任务执行异常: 内存不足");
}

TEST_F(DispatcherTest, TenAsyncCallsRunTogetherAndAQuickCallDoesNotWait) {
  lib::Dispatcher d(app, handle, table());
  Answers a;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(d.dispatch("slow", util::Json::object(), a.reply_for("slow")));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The bodies cannot answer before they are released, so the test watches their counter instead
  // of waiting for answers.
  while (running < 10 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Checked without stopping the test, because leaving here would skip the release below and the
  // bodies would spin on.
  EXPECT_EQ(running.load(), 10) << "all ten bodies run at once";
  // A collector of its own, read while the ten bodies are still held, so its single answer can
  // only be the quick one.
  Answers q;
  d.dispatch("set_case_group", {{"caseId", "c"}}, q.reply_for("quick"));
  EXPECT_EQ(q.got.size(), 1u);
  release = 1;
  ASSERT_TRUE(a.wait_for(10));
}

}  // namespace
