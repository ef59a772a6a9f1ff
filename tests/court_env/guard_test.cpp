/*
 * Checks the guard that mutes the output and keeps the device awake during a session, and that
 * undoes both on leaving. Table rows run a sequence of operations against a fake pactl and compare
 * every status, the exact calls and the final mute state. The keep-awake tests follow real child
 * processes to make sure that none is left over, and the last test repeats the mute round trip
 * with a real PulseAudio daemon. The tools must be on PATH before the guard first acts and must
 * outlive it, because destroying the guard also leaves the session.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "court_env/fake_tools.h"
#include "court_env/guard.h"
#include "support/process_probe.h"
#include "support/pulse_daemon.h"
#include "util/text.h"

namespace {

using court_env::CourtEnvironmentGuard;
using court_env::CourtEnvStatus;
using courtenv::FakeTools;
using courtenv::kGet;
using courtenv::kMute;
using courtenv::kUnmute;

// A status as five characters: active, muted by guard, current, previous
// ("n" when absent), sleep prevented.
std::string brief(const CourtEnvStatus& s) {
  auto b = [](bool v) { return v ? '1' : '0'; };
  // For example, "11101" means active, muted by the guard, output muted now, not muted before, and
  // sleep prevented.
  return {b(s.active), b(s.muted_by_guard), b(s.current_output_muted),
          s.prev_output_muted ? b(*s.prev_output_muted) : 'n', b(s.sleep_prevented)};
}

// One step of a row: an operation on the guard (or on the system behind its
// back) and the status it answers.
struct Step {
  enum Op { Enter, EnterMuting, Set, Toggle, Leave, OutsideMute } op;
  std::string status;  // empty for OutsideMute
  bool muted = false;  // for Set
};

struct GuardCase {
  const char* what;
  std::string initial;                  // "yes" or "no"
  std::optional<std::string> get_reply;  // replaces pactl's reading
  // Exit codes that make the fake's reading or its mute change fail; without a value that call
  // succeeds.
  std::optional<int> get_exit, set_exit;
  std::vector<Step> steps;
  std::vector<std::string> calls;
  std::string final_state;
};

class GuardRows : public ::testing::TestWithParam<GuardCase> {};

TEST_P(GuardRows, ChangesAndRestoresTheMute) {
  const auto& c = GetParam();
  // Declared before the guard and therefore destroyed after it, so a leave from the guard's
  // destructor still meets the fake and not the machine's own pactl.
  FakeTools tools;
  tools.install_pactl(c.initial);
  if (c.get_reply) tools.put("get_reply", *c.get_reply);
  if (c.get_exit) tools.put("get_exit", std::to_string(*c.get_exit) + "\n");
  if (c.set_exit) tools.put("set_exit", std::to_string(*c.set_exit) + "\n");
  CourtEnvironmentGuard guard;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    CourtEnvStatus got{};
    switch (s.op) {
      case Step::Enter: got = guard.enter(false, false); break;
      case Step::EnterMuting: got = guard.enter(true, false); break;
      case Step::Set: got = guard.set_speaker_muted(s.muted); break;
      case Step::Toggle: got = guard.set_speaker_muted(std::nullopt); break;
      case Step::Leave: got = guard.leave(); break;
      // The state file is changed directly, so no call is logged. The step has no status of its
      // own, and "continue" goes on with the next step, past the checks below.
      case Step::OutsideMute: tools.put("state", "yes\n"); continue;
    }
    EXPECT_EQ(brief(got), s.status) << c.what << ", step " << i;
    // Asking for the status has to repeat the last answer without running pactl; an extra reading
    // would show up in the comparison of calls below.
    EXPECT_EQ(guard.status(), got) << c.what << ", step " << i;
  }
  EXPECT_EQ(tools.pactl_calls(), c.calls) << c.what;
  EXPECT_EQ(tools.mute_state(), c.final_state) << c.what;
}

using S = Step;
// The guard undoes only a mute it made itself: output found muted gives "10110" and leaving makes
// no call. If the reading is undetermined it mutes anyway, reports the previous state as "n" and
// unmutes on leaving. After two toggles the output is already unmuted, yet leaving sends one more
// unmute, hence kUnmute twice. A second entry never mutes, even with auto-mute on; it only reads
// the state again.
INSTANTIATE_TEST_SUITE_P(
    Edges, GuardRows,
    ::testing::Values(
        GuardCase{"mutes on entry and unmutes on leave", "no", {}, {}, {},
                  {{S::EnterMuting, "11100"}, {S::Leave, "000n0"}}, {kGet, kMute, kUnmute}, "no"},
        GuardCase{"output found muted stays muted", "yes", {}, {}, {},
                  {{S::EnterMuting, "10110"}, {S::Leave, "001n0"}}, {kGet}, "yes"},
        GuardCase{"without auto-mute nothing changes", "no", {}, {}, {},
                  {{S::Enter, "10000"}, {S::Leave, "000n0"}}, {kGet}, "no"},
        GuardCase{"garbage reading: muted, previous unknown, leave unmutes", "no", "Volume: 40%\nMute: yes", {}, {},
                  {{S::EnterMuting, "111n0"}, {S::Leave, "000n0"}}, {kGet, kMute, kUnmute}, "no"},
        GuardCase{"failing reading counts as undetermined", "no", {}, 1, {},
                  {{S::EnterMuting, "111n0"}, {S::Leave, "000n0"}}, {kGet, kMute, kUnmute}, "no"},
        GuardCase{"failing mute change leaves the guard out of it", "no", {}, {}, 1,
                  {{S::EnterMuting, "10000"}, {S::Leave, "000n0"}}, {kGet, kMute}, "no"},
        GuardCase{"entering again only refreshes the reading", "no", {}, {}, {},
                  {{S::Enter, "10000"}, {S::OutsideMute, ""}, {S::EnterMuting, "10100"}, {S::Leave, "001n0"}},
                  {kGet, kGet}, "yes"},
        GuardCase{"toggle twice restores the first state and keeps the previous", "no", {}, {}, {},
                  {{S::Toggle, "01100"}, {S::Toggle, "01000"}, {S::Leave, "000n0"}},
                  {kGet, kMute, kGet, kUnmute, kUnmute}, "no"},
        GuardCase{"unmute while muted by the guard, leave restores the previous", "no", {}, {}, {},
                  {{S::EnterMuting, "11100"}, {S::Toggle, "11000"}, {S::Leave, "000n0"}},
                  {kGet, kMute, kGet, kUnmute, kUnmute}, "no"},
        GuardCase{"mute before any entry is restored by leave", "no", {}, {}, {},
                  {{S::Set, "01100", true}, {S::Leave, "000n0"}}, {kGet, kMute, kUnmute}, "no"},
        GuardCase{"unknown reading toggles from the known state", "no", "garbage", {}, {},
                  {{S::Toggle, "01100"}, {S::Leave, "000n0"}}, {kGet, kMute, kUnmute}, "no"},
        GuardCase{"leave on a new guard asks nothing", "yes", {}, {}, {}, {{S::Leave, "000n0"}}, {}, "yes"}),
    [](const auto& info) { return "row" + std::to_string(info.index); });

// An unknown previous state has to appear as null, with its key kept, so that it differs from
// false.
TEST(GuardJson, StatusKeysInOrderWithNullPrevious) {
  CourtEnvStatus s{true, false, true, std::nullopt, true};
  EXPECT_EQ(util::dump_compact(court_env::to_json(s)),
            R"({"active":true,"muted_by_guard":false,"current_output_muted":true,"prev_output_muted":null,"sleep_prevented":true})");
  s.prev_output_muted = false;
  EXPECT_EQ(court_env::to_json(s)["prev_output_muted"], false);
}

class KeepAwake : public ::testing::Test {
 protected:
  FakeTools tools;
  void SetUp() override { tools.install_pactl("no"); }
  // The program the wrapper started, once it wrote its id.
  pid_t wrapped() {
    // Waits up to 500 times 10 ms, about five seconds, because the wrapper writes the id in its
    // own time. After that the answer is -1, which callers must not take for a process.
    for (int i = 0; i < 500 && !tools.inhibit_child(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return tools.inhibit_child().value_or(-1);
  }
};

TEST_F(KeepAwake, HoldsTheInhibitorUntilLeaveThenReapsItAll) {
  tools.install_inhibit();
  CourtEnvironmentGuard guard;
  auto entered = guard.enter(false, true);
  EXPECT_EQ(brief(entered), "10001");
  ASSERT_TRUE(guard.keep_awake_pid());
  const pid_t wrapper = *guard.keep_awake_pid();
  const pid_t tail = wrapped();
  ASSERT_GT(tail, 0);
  // The --pid option makes tail end when this process does, so the inhibitor cannot outlast a
  // program that dies without leaving. The last "--" is the fake's end mark and not an argument.
  EXPECT_EQ(tools.inhibit_args(),
            (std::vector<std::string>{"--what=idle:sleep", "--who=Tessorin", "--why=开庭模式：庭审期间保持设备唤醒",
                                      "tail", "--pid=" + std::to_string(::getpid()), "-f", "/dev/null", "--"}));
  EXPECT_TRUE(testsupport::process_running(tail));

  EXPECT_EQ(brief(guard.enter(false, true)), "10001");
  EXPECT_EQ(*guard.keep_awake_pid(), wrapper) << "entering again starts no second process";

  EXPECT_EQ(brief(guard.leave()), "000n0");
  EXPECT_FALSE(guard.keep_awake_pid());
  EXPECT_FALSE(testsupport::process_exists(wrapper)) << "the wrapper is reaped";
  // The fake wrapper passes no signal on, so stopping it alone would leave tail running. Tail is
  // not a child of this process and cannot be reaped here, so the test waits for its end.
  EXPECT_TRUE(testsupport::wait_until_ended(tail)) << "what the wrapper started ends with it";
  EXPECT_TRUE(testsupport::zombie_children().empty());
}

TEST_F(KeepAwake, WrapperGoneAtOnceCountsAsNotStarted) {
  tools.install_inhibit(true);
  CourtEnvironmentGuard guard;
  EXPECT_EQ(brief(guard.enter(false, true)), "10000");
  EXPECT_FALSE(guard.keep_awake_pid());
  EXPECT_TRUE(testsupport::zombie_children().empty());
  // Seven arguments and the end mark make eight lines, which proves a single attempt without a
  // retry.
  EXPECT_EQ(tools.inhibit_args().size(), 8u);
}

TEST(KeepAwakeMissing, NoToolsMeansNothingChangesAndNoMessage) {
  FakeTools tools(false);  // neither pactl nor systemd-inhibit can be found
  CourtEnvironmentGuard guard;
  // The session counts as active even though neither tool could be run, and the previous state
  // stays unknown. The failed mute after it changes only that last point: the state known so far,
  // unmuted, becomes the previous one.
  EXPECT_EQ(brief(guard.enter(true, true)), "100n0");
  EXPECT_EQ(brief(guard.set_speaker_muted(true)), "10000");
  EXPECT_EQ(brief(guard.leave()), "000n0");
}

TEST_F(KeepAwake, DiscardingTheGuardLeaves) {
  tools.install_inhibit();
  pid_t wrapper = -1;
  {
    // The inner block ends the guard's life without a call to leave, while the fakes live on and
    // can be inspected afterwards.
    CourtEnvironmentGuard guard;
    EXPECT_EQ(brief(guard.enter(true, true)), "11101");
    wrapper = *guard.keep_awake_pid();
    EXPECT_EQ(tools.mute_state(), "yes");
  }
  EXPECT_EQ(tools.mute_state(), "no");
  EXPECT_FALSE(testsupport::process_exists(wrapper));
  EXPECT_TRUE(testsupport::wait_until_ended(wrapped()));
}

// The real pactl against a PulseAudio daemon of the test's own: the guard
// mutes the default sink on entry and leaves it as it found it.
TEST(GuardWithPulseAudio, RealPactlMutesOnEnterAndRestoresOnLeave) {
  auto daemon = testsupport::PulseDaemon::start();
  ASSERT_TRUE(daemon) << daemon.error();
  // Points the pactl that the guard starts at the test's daemon, so it has to stay in scope for as
  // long as a guard is in use.
  testsupport::PulseDaemon::ClientEnv env(**daemon);
  auto sink_muted = [&] {
    auto out = (*daemon)->pactl({"get-sink-mute", testsupport::PulseDaemon::kNullSink});
    // A failed query returns its error text, which matches neither expected state and so appears
    // in the failure message.
    return out ? util::trim(*out) : out.error();
  };
  // Both starting states are needed: from unmuted the guard has to mute and restore, from muted it
  // has to leave the sink alone. Each round uses a new guard, so nothing remembered from the first
  // affects the second.
  for (const bool muted_before : {false, true}) {
    SCOPED_TRACE(muted_before ? "muted before" : "not muted before");
    ASSERT_TRUE((*daemon)->pactl({"set-sink-mute", testsupport::PulseDaemon::kNullSink, muted_before ? "1" : "0"}));
    CourtEnvironmentGuard guard;
    auto entered = guard.enter(true, false);
    EXPECT_TRUE(entered.current_output_muted);
    EXPECT_EQ(entered.prev_output_muted, muted_before);
    EXPECT_EQ(entered.muted_by_guard, !muted_before);
    EXPECT_EQ(sink_muted(), "Mute: yes");
    guard.leave();
    EXPECT_EQ(sink_muted(), muted_before ? "Mute: yes" : "Mute: no");
  }
}

}  // namespace
