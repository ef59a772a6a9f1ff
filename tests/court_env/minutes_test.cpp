// Meeting minutes through the real dispatcher, the real engine and a
// recording stand-in for xdg-open first on PATH.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cases/cases_fixture.h"
#include "court_audio/live_fixture.h"
#include "court_env/fake_tools.h"
#include "proc_util/io.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using casetest::CaseVault;
using casetest::Commands;

state::VlmSettings lawyer_settings() {
  state::VlmSettings s;
  s.lawyer_profile.lawyer_name = "王某律师";
  s.lawyer_profile.lawyer_title = "律师";
  s.lawyer_profile.law_firm_cn = "某某律师事务所";
  return s;
}

const util::Json kUtterances = util::Json::parse(R"([
  {"offset_sec": 65.4, "speaker_id": "s1", "speaker_label": "张三", "role_category": "client",
   "text": "我要起诉对方", "starred": true, "lawyer_note": "核心诉求"},
  {"offset_sec": 3, "speaker_id": "s2", "speaker_label": "与会人", "role_category": "unassigned",
   "text": "请说明经过", "starred": false, "lawyer_note": ""}])");

class Minutes : public CaseVault, public ::testing::Test {
 protected:
  courtenv::FakeTools tools;
  testsupport::ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"};
  Commands cmd{root(), db(), testsupport::ScriptedEngine::python(), lawyer_settings()};

  void SetUp() override {
    fs::copy(testsupport::source_dir() / "core", root() / "core",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::remove_all(root() / "core" / "__pycache__");
    add_case("c1", "甲案");
    exec("UPDATE cases SET case_number = '(2024)京0105民初1号' WHERE id = 'c1'");
    tools.install_xdg_open(0);
  }
  util::Json args(const util::Json& extra = util::Json::object()) {
    util::Json a{{"caseId", "c1"}, {"mdFileStem", "会谈记录_20240101_甲案"}, {"docxFileStem", "会谈笔录_20240101_甲案"},
                 {"markdownContent", "# 会谈\n"}, {"existingMdPath", nullptr}, {"recordingWavPath", nullptr},
                 {"startedAt", "2024-01-01 10:00"}, {"endedAt", "2024-01-01 10:30"}, {"durationDisplay", "30:00"},
                 {"utterances", kUtterances}};
    a.update(extra);
    return a;
  }
  // The document's paragraphs and table cells, one a line, read by python-docx.
  std::string docx_text(const std::string& path) {
    proc_util::Command c(testsupport::ScriptedEngine::python());
    c.args = {"-c", "import sys, docx\nd = docx.Document(sys.argv[1])\n"
                    "for p in d.paragraphs: print(p.text)\n"
                    "for t in d.tables:\n  for r in t.rows: print('|'.join(c.text for c in r.cells))\n", path};
    c.env("PYTHONIOENCODING", "utf-8");
    c.in = proc_util::Stdio::Null;
    c.out = c.err = proc_util::Stdio::Pipe;
    auto child = proc_util::spawn(c);
    EXPECT_TRUE(child);
    if (!child) return "";
    auto out = proc_util::collect(*child, "");
    EXPECT_TRUE(out && out->status.success()) << (out ? out->err : out.error());
    return out ? out->out : "";
  }
};

// A case without folders: both files in the vault fallback; the DOCX holds
// every utterance with its time, speaker, star and note, and the header data.
TEST_F(Minutes, CaseWithoutFoldersWritesBothFilesInTheVaultFallback) {
  auto r = cmd.call("finalize_meeting_minutes_docx", args());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["display_label"], "本地卷宗暂存目录（未绑定项目文件夹）");
  const fs::path dir = (*r)["target_dir"].get<std::string>();
  EXPECT_EQ(fs::path((*r)["md_path"].get<std::string>()), dir / "会谈记录_20240101_甲案.md");
  EXPECT_EQ(fs::path((*r)["docx_path"].get<std::string>()), dir / "会谈笔录_20240101_甲案.docx");
  EXPECT_TRUE((*r)["wav_path"].is_null());
  EXPECT_EQ((*r)["opened_in_word"], true);
  EXPECT_TRUE((*r)["open_fallback_reason"].is_null());
  EXPECT_EQ(testsupport::read_file((*r)["md_path"].get<std::string>()), "# 会谈\n");
  EXPECT_EQ(tools.open_calls(), std::vector<std::string>{(*r)["docx_path"].get<std::string>()});

  const std::string text = docx_text((*r)["docx_path"].get<std::string>());
  for (const char* want : {"会谈笔录", "[01:05] 张三：我要起诉对方 ★（备注：核心诉求）", "[00:03] 与会人：请说明经过",
                           "案件名称|甲案", "案号|(2024)京0105民初1号", "时长|30:00", "地点|某某律师事务所会谈室",
                           "承办律师|王某律师", "律师事务所|某某律师事务所"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  EXPECT_EQ(text.find("王某律师 律师"), std::string::npos);  // the name already holds the title
  EXPECT_EQ(text.find("录音文件"), std::string::npos);       // no recording

  // A second finalisation with the same stems: a new document, the record replaced in place.
  auto again = cmd.call("finalize_meeting_minutes_docx", args({{"existingMdPath", (*r)["md_path"]}, {"autoOpenWord", false}}));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["md_path"], (*r)["md_path"]);
  EXPECT_EQ(fs::path((*again)["docx_path"].get<std::string>()), dir / "会谈笔录_20240101_甲案_2.docx");
  EXPECT_EQ((*again)["opened_in_word"], false);
  EXPECT_TRUE((*again)["open_fallback_reason"].is_null());
  EXPECT_EQ(tools.open_calls().size(), 1u);  // autoOpenWord false opens nothing
}

TEST_F(Minutes, RecordingThatExistsIsNamedAndOneThatIsGoneIsNot) {
  auto wav = tmp().write("meeting.mp3", "ID3");
  auto r = cmd.call("finalize_meeting_minutes_docx", args({{"recordingWavPath", wav.string()}, {"autoOpenWord", false}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["wav_path"], wav.string());
  EXPECT_NE(docx_text((*r)["docx_path"].get<std::string>()).find("录音文件|meeting.mp3"), std::string::npos);
  auto gone = cmd.call("finalize_meeting_minutes_docx",
                       args({{"recordingWavPath", (tmp() / "gone.mp3").string()}, {"autoOpenWord", false}}));
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_TRUE((*gone)["wav_path"].is_null());
}

// Without a recording among the arguments, the meeting session that the
// command stops supplies its finished recording.
TEST_F(Minutes, StoppedMeetingSessionSuppliesItsRecording) {
  livetest::install_acoustic_files(root());
  auto s = lawyer_settings();
  s.court_enabled_confirmed = true;
  Commands live{root(), db(), testsupport::ScriptedEngine::python(), s};
  auto host = livetest::host_with({livetest::tone_device("mic", 1.0)}, "mic");
  live.app().capture_host = host;
  auto started = live.call("start_court_live_session", {{"caseId", "c1"}, {"sessionMode", "meeting"}});
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(host->wait_for_frames(48000, std::chrono::seconds(20))) << "the second of tone reaches the session";
  auto r = live.call("finalize_meeting_minutes_docx", args({{"autoOpenWord", false}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["wav_path"], (*started)["recording_wav_path"]);
  EXPECT_GT(fs::file_size((*r)["wav_path"].get<std::string>()), 0u);
  EXPECT_EQ((*live.call("get_court_live_session_status"))["running"], false);
}

// xdg-open failing: the command still succeeds, names the reason and shows the folder.
TEST_F(Minutes, FailingOpenGivesTheReasonAndRevealsTheDocument) {
  tools.install_xdg_open(3);
  auto r = cmd.call("finalize_meeting_minutes_docx", args());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["opened_in_word"], false);
  EXPECT_EQ((*r)["open_fallback_reason"], "系统未能找到打开 .docx 的默认办公软件（Word / WPS / Pages）");
  // The folder is shown by a child not waited for.
  for (int i = 0; i < 500 && tools.open_calls().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(tools.open_calls(), (std::vector<std::string>{(*r)["docx_path"].get<std::string>(),
                                                          (*r)["target_dir"].get<std::string>()}));
}

// An engine that exits 0 without writing the document is a failure with its
// standard error; the Markdown record stays saved.
TEST_F(Minutes, EngineExitingWithoutADocumentFails) {
  tmp().write("root/core/legal_docx.py", "import sys\nsys.stdin.read()\nsys.stderr.write('  nothing written \\n')\n");
  auto r = cmd.call("finalize_meeting_minutes_docx", args());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "生成 Word《会谈笔录》失败: nothing written");
  EXPECT_EQ(tools.open_calls().size(), 0u);
  fs::remove(root() / "core" / "legal_docx.py");
  auto missing = cmd.call("finalize_meeting_minutes_docx", args());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "未找到本地 Word 笔录排版引擎: " + (root() / "core" / "legal_docx.py").string());
}

// An engine that ends without reading its input: the content could not be
// passed, whatever it wrote on standard error; the record stays saved.
TEST_F(Minutes, EngineEndingBeforeItReadsTheContentFailsThePassing) {
  tmp().write("root/core/legal_docx.py", "import sys\nsys.stderr.write('bad flag')\nsys.exit(2)\n");
  // More than a pipe holds, so the write cannot finish before the engine ends.
  util::Json many = util::Json::array();
  for (int i = 0; i < 4000; ++i) many.push_back(kUtterances[0]);
  auto r = cmd.call("finalize_meeting_minutes_docx", args({{"utterances", many}, {"autoOpenWord", false}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "传递会谈笔录内容失败: Broken pipe (os error 32)");
  auto target = cmd.call("preview_court_archive_target", {{"caseId", "c1"}, {"sessionMode", "meeting"}});
  ASSERT_TRUE(target) << target.error();
  EXPECT_TRUE(fs::exists(fs::path((*target)["target_dir"].get<std::string>()) / "会谈记录_20240101_甲案.md"));
  EXPECT_EQ(tools.open_calls().size(), 0u);
}

}  // namespace
