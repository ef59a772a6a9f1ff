// Calls whose arguments nest thousands of levels deep: a recursive copy of
// them once overflowed the stack. They are refused by name; shallower ones
// are answered as before.
#include <gtest/gtest.h>

#include "lib/dispatcher.h"
#include "support/headless_driver.h"
#include "support/temp_dir.h"

namespace {

// An argument object whose "payload" holds arrays inside each other, so the
// whole nests `depth` levels (the argument object is the first).
std::string nested_args(int depth) {
  return R"({"payload":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

struct Depth {
  int levels;
  bool accepted;
};
const Depth kDepths[] = {{100, true}, {lib::kMaxArgsDepth, true}, {lib::kMaxArgsDepth + 1, false},
                         {10000, false}, {100000, false}};

TEST(DeepArgs, DeeplyNestedArgumentsCrashedTheHeadlessDriver) {
  testsupport::TempDir root;
  std::string input;
  for (const auto& d : kDepths) {
    // A quick command and an asynchronous one, whose body runs on the pool.
    input += R"({"cmd":"get_settings","args":)" + nested_args(d.levels) + "}\n";
    input += R"({"cmd":"update_settings","args":)" + nested_args(d.levels) + "}\n";
  }
  input += R"({"cmd":"get_settings"})" "\n";
  auto run = testsupport::run_headless_text(root.path(), input);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  auto quick = run.answers("get_settings");
  auto async = run.answers("update_settings");
  ASSERT_EQ(quick.size(), std::size(kDepths) + 1);
  EXPECT_EQ(quick.back()["ok"], true) << "the driver goes on after the refusals";
  ASSERT_EQ(async.size(), std::size(kDepths));
  for (std::size_t i = 0; i < std::size(kDepths); ++i) {
    const auto& d = kDepths[i];
    if (d.accepted) {
      EXPECT_EQ(quick[i]["ok"], true) << d.levels;
      // Read as before: the payload is no settings record.
      EXPECT_TRUE(async[i]["answer"].get<std::string>().starts_with("invalid args `payload` for command `update_settings`"))
          << d.levels << ": " << async[i]["answer"];
    } else {
      EXPECT_EQ(quick[i], (util::Json{{"cmd", "get_settings"}, {"ok", false}, {"answer", "命令参数嵌套过深: get_settings"}}));
      EXPECT_EQ(async[i],
                (util::Json{{"cmd", "update_settings"}, {"ok", false}, {"answer", "命令参数嵌套过深: update_settings"}}));
    }
  }
}

TEST(DeepArgs, DeeplyNestedArgumentsCrashedThePageBridge) {
  for (const auto& d : kDepths) {
    auto args = lib::read_call_args("search_evidence", nested_args(d.levels));
    EXPECT_EQ(args.has_value(), d.accepted) << d.levels;
    if (!d.accepted) {
      EXPECT_EQ(args.error(), "命令参数嵌套过深: search_evidence");
    }
  }
  // What the bridge did before stays: no text or null is an empty object,
  // text that is not JSON is refused as such.
  EXPECT_EQ(lib::read_call_args("list_cases", std::nullopt).value(), util::Json::object());
  EXPECT_EQ(lib::read_call_args("list_cases", "null").value(), util::Json::object());
  auto bad = lib::read_call_args("list_cases", "{");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid args for command `list_cases`: not valid JSON: ")) << bad.error();
}

}  // namespace
