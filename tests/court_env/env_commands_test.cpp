// The courtroom environment commands through the real dispatcher, with the
// recording stand-ins of pactl and systemd-inhibit first on PATH.
#include <gtest/gtest.h>

#include <stdexcept>

#include "cases/cases_fixture.h"
#include "court_env/fake_tools.h"
#include "support/process_probe.h"

namespace {

using casetest::CaseVault;
using casetest::Commands;
using courtenv::FakeTools;
using courtenv::kGet;
using courtenv::kMute;
using courtenv::kUnmute;

// The arguments are two bare flags at the call sites: the first is auto-mute, the second is sleep
// prevention.
state::VlmSettings court_settings(bool auto_mute, bool prevent_sleep) {
  state::VlmSettings s;
  s.court_auto_mute = auto_mute;
  s.court_prevent_sleep = prevent_sleep;
  return s;
}

// A failed call yields its error text, so a comparison with the expected JSON shows the reason in
// the test output instead of reading an empty answer.
std::string status_text(const lib::Answer& a) { return a ? util::dump_compact(*a) : a.error(); }

// The resting status, expected both before anything was entered and after leaving.
const std::string kLeft =
    R"({"active":false,"muted_by_guard":false,"current_output_muted":false,"prev_output_muted":null,"sleep_prevented":false})";

// The fakes have to be in place before a test runs its first command, so SetUp installs them and
// each test creates its Commands afterwards.
class EnvCommands : public CaseVault, public ::testing::Test {
 protected:
  FakeTools tools;
  void SetUp() override {
    tools.install_pactl("no");
    tools.install_inhibit();
  }
};

TEST_F(EnvCommands, StatusAtStartAsksNothing) {
  Commands cmd(root(), db());
  EXPECT_EQ(status_text(cmd.call("get_courtroom_env_status")), kLeft);
  EXPECT_TRUE(tools.pactl_calls().empty());
}

TEST_F(EnvCommands, HearingMutesAndKeepsAwakeUntilLeft) {
  Commands cmd(root(), db(), "python3", court_settings(true, true));
  EXPECT_EQ(status_text(cmd.call("enter_courtroom_env", {{"sessionMode", nullptr}})),
            R"({"active":true,"muted_by_guard":true,"current_output_muted":true,"prev_output_muted":false,"sleep_prevented":true})");
  EXPECT_EQ(tools.mute_state(), "yes");
  // The lock is a temporary that is released at the end of this statement. Kept in a variable, it
  // would still be held when the next command needs the guard.
  const auto pid = cmd.app().court_env_guard.lock()->keep_awake_pid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(status_text(cmd.call("get_courtroom_env_status")),
            R"({"active":true,"muted_by_guard":true,"current_output_muted":true,"prev_output_muted":false,"sleep_prevented":true})");

  EXPECT_EQ(status_text(cmd.call("leave_courtroom_env")), kLeft);
  EXPECT_EQ(tools.mute_state(), "no");
  EXPECT_FALSE(testsupport::process_exists(*pid));
  // One reading, one mute and one unmute are all the calls: neither the status command nor leaving
  // asks pactl for the state again.
  EXPECT_EQ(tools.pactl_calls(), (std::vector<std::string>{kGet, kMute, kUnmute}));
}

// Auto-mute is switched on in the loop, so only the mode can keep the output unmuted. Padding and
// letter case of the mode do not matter.
TEST_F(EnvCommands, MeetingNeverMutesWhateverTheSetting) {
  for (const char* mode : {" Meeting ", "MEETING"}) {
    Commands cmd(root(), db(), "python3", court_settings(true, false));
    auto r = cmd.call("enter_courtroom_env", {{"sessionMode", mode}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["muted_by_guard"], false) << mode;
    EXPECT_EQ((*r)["sleep_prevented"], false) << mode;
    EXPECT_EQ(tools.mute_state(), "no");
  }
  Commands meeting_awake(root(), db(), "python3", court_settings(false, true));
  auto r = meeting_awake.call("enter_courtroom_env", {{"sessionMode", "meeting"}});
  EXPECT_EQ((*r)["sleep_prevented"], true);
}

// A null and a left-out argument both mean toggle. The state found before the first change stays
// the previous one through all later changes, and leaving goes back to it even though no session
// was entered.
TEST_F(EnvCommands, MuteButtonTogglesWithNullAndLeaveRestores) {
  Commands cmd(root(), db());
  auto first = cmd.call("set_courtroom_speaker_muted", {{"muted", nullptr}});
  EXPECT_EQ(status_text(first),
            R"({"active":false,"muted_by_guard":true,"current_output_muted":true,"prev_output_muted":false,"sleep_prevented":false})");
  auto second = cmd.call("set_courtroom_speaker_muted");
  EXPECT_EQ((*second)["current_output_muted"], false);
  EXPECT_EQ((*second)["prev_output_muted"], false);
  ASSERT_TRUE(cmd.call("set_courtroom_speaker_muted", {{"muted", true}}));
  EXPECT_EQ(tools.mute_state(), "yes");
  EXPECT_EQ(status_text(cmd.call("leave_courtroom_env")), kLeft);
  EXPECT_EQ(tools.mute_state(), "no");

  // The string "yes" is not taken as a boolean, and the error has to name the argument at fault.
  auto bad = cmd.call("set_courtroom_speaker_muted", {{"muted", "yes"}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("muted"), std::string::npos) << bad.error();
}

TEST_F(EnvCommands, BrokenGuardLockIsAnsweredAndChangesNothing) {
  Commands cmd(root(), db(), "python3", court_settings(true, true));
  try {
    // The exception leaves this block while the lock is held, and that is what marks the guard as
    // broken for later callers.
    auto held = cmd.app().court_env_guard.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  for (const char* name : {"enter_courtroom_env", "set_courtroom_speaker_muted", "get_courtroom_env_status",
                           "leave_courtroom_env"}) {
    auto r = cmd.call(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "开庭环境锁获取失败") << name;
  }
  // The error has to come before any tool is started, so both logs stay empty.
  EXPECT_TRUE(tools.pactl_calls().empty());
  EXPECT_TRUE(tools.inhibit_args().empty());
}

}  // namespace
