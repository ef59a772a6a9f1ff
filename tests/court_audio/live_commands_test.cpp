// The live session commands through the real dispatcher on a real vault,
// with the scripted capture host and the scripted worker.
#include <gtest/gtest.h>

#include "cases/cases_fixture.h"
#include "court_audio/live_fixture.h"
#include "support/process_probe.h"

using namespace livetest;
using casetest::CaseVault;
using casetest::Commands;
using casetest::text_of;

namespace {

// A vault with case "c1" whose data root holds the scripted worker in place of the real one. A
// test picks settings and a capture host, builds its commands from them and reads back what the
// worker received. TearDown runs once the test body's objects are gone and then expects no worker
// child process, so a session that outlives its commands fails the test.
class LiveCommands : public CaseVault, public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before a session can start it.
    std::ofstream(root() / "core" / "court_live_worker.py") << kScriptedWorker;
    add_case("c1", "张三诉李四");
  }
  void install_acoustic() const { install_acoustic_files(root()); }
  // The worker's files sit beside the vault.
  fs::path worker_dir() const { return db().parent_path(); }
  std::vector<Frame> received() const { return received_in(worker_dir()); }
  static state::VlmSettings confirmed() {
    state::VlmSettings s;
    s.court_enabled_confirmed = true;
    return s;
  }
  // Each call builds a separate application state on the same root and vault, so one test can
  // compare several settings. The scripted host is put in before the first command, since a start
  // captures through it.
  std::unique_ptr<Commands> commands(state::VlmSettings s, std::shared_ptr<court_audio::CaptureHost> host) {
    auto c = std::make_unique<Commands>(root(), db(), testsupport::ScriptedEngine::python(), std::move(s));
    c->app().capture_host = std::move(host);
    return c;
  }
  void TearDown() override { EXPECT_TRUE(live_workers().empty()); }
};

}  // namespace

TEST_F(LiveCommands, StartIsGatedByConfirmationThenByTheAcousticEngine) {
  auto host = host_with({tone_device("mic", 0)}, "mic");
  // Neither condition holds yet, neither confirmation nor engine files, so the message shows which
  // one is checked first.
  auto cmd = commands(state::VlmSettings{}, host);
  EXPECT_EQ(text_of(cmd->call("start_court_live_session", {{"caseId", "c1"}})),
            "尚未在「设置 → 开庭模式」中确认启用本地模型。");
  auto confirmed_cmd = commands(confirmed(), host);
  EXPECT_EQ(text_of(confirmed_cmd->call("start_court_live_session", {{"caseId", "c1"}})),
            "本地实时语音与声纹引擎尚未下载完成，请前往「设置 → 开庭模式」一键下载。");
  // The missing argument is reported even though the session is not confirmed either: arguments
  // are checked before the gates.
  EXPECT_EQ(text_of(cmd->call("start_court_live_session", util::Json::object())).find("caseId") != std::string::npos,
            true);
  // A refused start must not have touched the microphone.
  EXPECT_EQ(host->opens(), 0);
}

TEST_F(LiveCommands, MeetingRecordsToAFreeNameAndTheQuickCommandsReachTheWorker) {
  install_acoustic();
  auto cmd = commands(confirmed(), host_with({tone_device("mic", 1.0, 4.0)}, "mic"));
  // The mode is trimmed and its case folded, and a blank stem counts as none, which leads to the
  // default recording name below.
  auto started = cmd->call("start_court_live_session",
                           {{"caseId", "c1"}, {"sessionMode", " Meeting "}, {"recordWavStem", "  "}});
  ASSERT_TRUE(started) << started.error();
  wait_until_reading(worker_dir());
  const fs::path recording = (*started)["recording_wav_path"].get<std::string>();
  EXPECT_EQ(recording.filename(), "会谈录音.mp3");
  auto target = cmd->call("preview_court_archive_target", {{"caseId", "c1"}, {"sessionMode", "meeting"}});
  EXPECT_EQ(recording.parent_path(), fs::path((*target)["target_dir"].get<std::string>()));
  EXPECT_EQ((*started)["session_mode"], "meeting");
  EXPECT_EQ((*started)["llm_enabled"], false);

  // Pausing twice must answer the same both times; the packet list further down shows whether the
  // repeat sent anything more to the worker.
  for (int i = 0; i < 2; ++i) {
    auto paused = cmd->call("set_court_mic_paused", {{"paused", true}});
    EXPECT_EQ((*paused)["mic_paused"], true);
  }
  (void)cmd->call("set_court_mic_paused", {{"paused", false}});
  EXPECT_EQ(text_of(cmd->call("set_court_live_speaker_role",
                              {{"speakerId", "S1"}, {"roleCategory", "judge"}, {"label", "审判长"}})),
            "true");
  EXPECT_EQ(text_of(cmd->call("reassign_court_utterance_speaker", {{"utteranceId", "u-3"},
                                                                    {"targetSpeakerId", "S2"},
                                                                    {"roleCategory", "party"},
                                                                    {"label", "原告"}})),
            "true");
  auto words = cmd->call("update_case_custom_hotwords", {{"caseId", "c1"}, {"customHotwords", {"借款合同", " "}}});
  ASSERT_TRUE(words) << words.error();
  // Waiting here proves that the words arrive while the session is running, not merely by the time
  // it has stopped.
  ASSERT_TRUE(wait_received(worker_dir(), court_audio::kPacketHotwords)) << "the hot-words packet reaches the worker";

  auto stopped = cmd->call("stop_court_live_session");
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ((*stopped)["running"], false);
  // The equality holds only if the recording is completely written before the stop answers.
  EXPECT_EQ((*stopped)["recorded_bytes"], fs::file_size(recording));
  EXPECT_EQ(text_of(cmd->call("get_court_live_session_status")), text_of(stopped));

  std::vector<int> control;
  std::string hotwords;
  for (const auto& f : received()) {
    // Audio packets (type 1) are left out because they are not what is compared here; the control
    // packets must match exactly, in order.
    if (f.type != 1) control.push_back(f.type);
    if (f.type == 6) hotwords = f.payload;
  }
  // The whole list is compared, so an extra packet from the repeated pause, or one that overtakes
  // another, would fail here.
  EXPECT_EQ(control, (std::vector<int>{3, 2, 4, 5, 6, 9}));
  EXPECT_EQ(hotwords, R"({"custom_hotwords":["借款合同"]})");

  // The name is taken now: the next meeting gets the numbered one.
  auto again = cmd->call("start_court_live_session", {{"caseId", "c1"}, {"sessionMode", "meeting"}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(fs::path((*again)["recording_wav_path"].get<std::string>()).filename(), "会谈录音_2.mp3");
  EXPECT_TRUE(cmd->call("stop_court_live_session"));
}

TEST_F(LiveCommands, HearingIgnoresTheStemAndAudioLeavesOnlyForAnAdmittedEndpoint) {
  install_acoustic();
  struct Row {
    const char* level;
    const char* url;
    bool cn_lock;
    bool speech;  // the endpoint reaches the worker
  };
  const std::vector<Row> rows = {
      {"local_only", "http://127.0.0.1:9/v1", false, true},
      {"local_only", "https://api.example.com/v1", false, false},
      {"on_premise", "http://10.0.0.5/v1", false, true},
      {"saas", "https://api.example.com/v1", false, true},
      {"saas", "https://api.example.com/v1", true, false},
      {"saas", "", false, false},
  };
  for (const auto& row : rows) {
    exec(std::string("UPDATE cases SET security_level = '") + row.level + "' WHERE id = 'c1'");
    auto s = confirmed();
    s.asr_base_url = row.url;
    s.asr_api_key = "sk-asr-secret";
    s.asr_model = "whisper-1";
    s.cn_compliance_lock = row.cn_lock;
    auto cmd = commands(s, host_with({tone_device("mic", 0)}, "mic"));
    // wait_until_reading only looks for this file. Left over from the row before, it would end the
    // wait at once, and the old packets could be taken for the new worker's.
    fs::remove(worker_dir() / "worker_stdin.bin");
    auto r = cmd->call("start_court_live_session", {{"caseId", "c1"}, {"recordWavStem", "录音"}});
    ASSERT_TRUE(r) << r.error();
    wait_until_reading(worker_dir());
    // In court mode nothing is recorded, although a stem was given.
    EXPECT_EQ((*r)["recording_wav_path"], nullptr);
    EXPECT_EQ((*r)["session_mode"], "court");
    ASSERT_TRUE(cmd->call("stop_court_live_session"));
    auto frames = received();
    ASSERT_FALSE(frames.empty());
    // The first packet carries the session's configuration, and with it the decision about the
    // endpoint.
    auto config = util::Json::parse(frames[0].payload);
    if (row.speech) {
      EXPECT_EQ(config["speech"]["base_url"], row.url) << row.level << " " << row.url;
      EXPECT_EQ(config["speech"]["api_key"], "sk-asr-secret");
      EXPECT_EQ(config["speech_refusal"], nullptr);
    } else {
      EXPECT_EQ(config["speech"], nullptr) << row.level << " " << row.url;
      // A withheld endpoint comes with a reason, so the worker is told more than that it is
      // absent.
      EXPECT_TRUE(config["speech_refusal"].is_string());
    }
  }
  // No case at all counts as local only.
  auto s = confirmed();
  s.asr_base_url = "https://api.example.com/v1";
  auto cmd = commands(s, host_with({tone_device("mic", 0)}, "mic"));
  fs::remove(worker_dir() / "worker_stdin.bin");
  ASSERT_TRUE(cmd->call("start_court_live_session", {{"caseId", "no-such-case"}}));
  wait_until_reading(worker_dir());
  ASSERT_TRUE(cmd->call("stop_court_live_session"));
  EXPECT_EQ(util::Json::parse(received()[0].payload)["speech"], nullptr);
}

TEST_F(LiveCommands, DevicesAndTheConfiguredMicrophone) {
  install_acoustic();
  auto named = [](const char* id, std::optional<std::string> name) {
    auto d = tone_device(id, 0);
    d.name = std::move(name);
    return d;
  };
  // Ids and names differ on purpose: the listing shows the name as the id and leaves out "c",
  // which has none. The default comes first, the rest follow in byte order, so "Mic" and "Zed"
  // stand before "mic", and both devices called "Zed" are kept.
  auto host = host_with({named("a", "mic"), named("b", "Zed"), named("c", std::nullopt), named("d", "Mic"),
                         named("e", "Zed"), named("f", "USB")},
                        "f");
  auto s = confirmed();
  // The setting is matched against the device name after trimming.
  s.court_mic_device_id = " Zed ";
  auto cmd = commands(s, host);
  EXPECT_EQ(text_of(cmd->call("list_court_input_devices")),
            R"([{"id":"USB","name":"USB","is_default":true},{"id":"Mic","name":"Mic","is_default":false},)"
            R"({"id":"Zed","name":"Zed","is_default":false},{"id":"Zed","name":"Zed","is_default":false},)"
            R"({"id":"mic","name":"mic","is_default":false}])");
  auto r = cmd->call("start_court_live_session", {{"caseId", "c1"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["device_name"], "Zed");
  ASSERT_TRUE(cmd->call("stop_court_live_session"));

  // A blank setting, the word "default" and a name no device has all end at the host's default
  // device instead of failing the start.
  for (const char* configured : {"  ", "default", "Nothing Like It"}) {
    s.court_mic_device_id = configured;
    auto c = commands(s, host);
    auto started = c->call("start_court_live_session", {{"caseId", "c1"}});
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ((*started)["device_name"], "USB") << configured;
    ASSERT_TRUE(c->call("stop_court_live_session"));
  }

  court_audio::FakeScript broken;
  // A failed enumeration is answered with an empty list, not an error.
  broken.enumeration_error = "server gone";
  auto none = commands(s, std::make_shared<court_audio::FakeCaptureHost>(broken));
  EXPECT_EQ(text_of(none->call("list_court_input_devices")), "[]");
}

TEST_F(LiveCommands, BrokenSessionLock) {
  auto cmd = commands(confirmed(), host_with({tone_device("mic", 0)}, "mic"));
  try {
    // The guard is destroyed while the exception unwinds the block, and that leaves the lock
    // marked as broken for every later user.
    auto g = cmd->app().court_live_session.lock();
    throw std::runtime_error("fail while holding");
  } catch (const std::runtime_error&) {
  }
  // With the engine files in place and the settings confirmed, the start passes its earlier checks
  // and gets as far as the lock.
  install_acoustic();
  const std::string failed = "实时语音会话锁获取失败";
  EXPECT_EQ(text_of(cmd->call("start_court_live_session", {{"caseId", "c1"}})), failed);
  EXPECT_EQ(text_of(cmd->call("stop_court_live_session")), failed);
  EXPECT_EQ(text_of(cmd->call("set_court_mic_paused", {{"paused", true}})), failed);
  EXPECT_EQ(text_of(cmd->call("get_court_live_session_status")), failed);
  // The role command differs from the four above: it answers true even with the lock broken.
  EXPECT_EQ(text_of(cmd->call("set_court_live_speaker_role",
                              {{"speakerId", "S1"}, {"roleCategory", "judge"}, {"label", ""}})),
            "true");
}
