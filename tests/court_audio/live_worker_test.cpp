// The engine's live worker run as a real child process, fed framed packets,
// transcribing through a fake speech endpoint on loopback.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "court_audio/packet.h"
#include "proc_util/process.h"
#include "support/fake_http.h"
#include "support/temp_dir.h"

using namespace court_audio;
using json = nlohmann::json;

namespace {

// What one run of the worker left behind. `exit_code` stays -1 when waiting for the child fails,
// `lines` holds each line of standard output parsed as JSON, and `after_last_packet` is the time
// from closing the input to the exit.
struct WorkerRun {
  int exit_code = -1;
  std::vector<json> lines;
  std::chrono::milliseconds after_last_packet{0};
};

// Creates a vault with just the table and columns these tests need. The case id c1 has to match
// the --case-id that run_worker passes, and the database is closed before the worker opens the
// file.
std::string make_vault(const testsupport::TempDir& dir, const std::string& hotwords_json) {
  auto path = (dir / "vault.db").string();
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string sql = "CREATE TABLE cases(id TEXT PRIMARY KEY, custom_hotwords_json TEXT NOT NULL);"
                    "INSERT INTO cases VALUES('c1', '" + hotwords_json + "');";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  return path;
}

// Runs the worker, writes `packets` (already framed) and closes its input,
// once `ready_to_close` holds for its output so far when one is given (or
// after 30 s).
WorkerRun run_worker(const std::string& db, const std::vector<std::string>& packets,
                     const std::function<bool(const std::string&)>& ready_to_close = {}) {
  proc_util::Command cmd("python3");
  cmd.arg(std::string(TESSORIN_SOURCE_DIR) + "/core/court_live_worker.py")
      .arg("--acoustic-dir").arg("/nonexistent").arg("--db-path").arg(db)
      .arg("--case-id").arg("c1").arg("--session-mode").arg("meeting");
  // Python buffers output to a pipe in blocks, so without PYTHONUNBUFFERED a line could stay in
  // the worker and `ready_to_close` would not see it in time. PYTHONUTF8 keeps the Chinese text
  // independent of the locale.
  cmd.env("PYTHONUNBUFFERED", "1").env("PYTHONUTF8", "1");
  cmd.in = cmd.out = proc_util::Stdio::Pipe;
  // Nobody reads standard error here, and a pipe left unread could fill up and block the worker.
  cmd.err = proc_util::Stdio::Null;
  auto child = proc_util::spawn(cmd);
  EXPECT_TRUE(child.has_value());
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  std::string text;
  std::mutex m;
  std::condition_variable grew;
  // Output is drained while the packets are written. Without this thread the worker could block on
  // a full output pipe while this side blocks on a full input pipe. `text` is shared with it and
  // needs `m` until the join.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out.get(), buf, sizeof buf)) > 0) {
      std::lock_guard l(m);
      text.append(buf, static_cast<std::size_t>(n));
      grew.notify_all();
    }
  });
  for (const auto& p : packets) {
    std::size_t off = 0;
    // A write to a pipe may take only part of a packet, so each round goes on from `off`.
    while (off < p.size()) {
      ssize_t w = ::write(in.get(), p.data() + off, p.size() - off);
      if (w <= 0) break;
      off += static_cast<std::size_t>(w);
    }
  }
  if (ready_to_close) {
    // Looked at again as output arrives, and every 10 ms for what is not output.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The predicate reads `text`, so it runs under the lock; wait_for releases it between looks so
    // that the reader can append.
    std::unique_lock l(m);
    while (!ready_to_close(text) && std::chrono::steady_clock::now() < end) grew.wait_for(l, std::chrono::milliseconds(10));
    EXPECT_TRUE(ready_to_close(text)) << text;
  }
  // The clock starts just before the input is closed. Moving `in` into a local of its own block
  // closes the pipe at the brace, which the worker sees as end of input.
  auto t0 = std::chrono::steady_clock::now();
  { auto closing = std::move(in); }
  auto st = child->wait();
  WorkerRun run;
  run.after_last_packet = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  // The reader ends at the end of the output, so after the join `text` is complete and can be read
  // without the lock.
  reader.join();
  run.exit_code = st ? st->code : -1;
  std::istringstream lines(text);
  // json::parse throws on anything that is not JSON, so a stray print on the worker's standard
  // output fails the test.
  for (std::string line; std::getline(lines, line);) run.lines.push_back(json::parse(line));
  return run;
}

// Builds a packet by hand: the magic TSPC, one type byte, three zero bytes, the payload length as
// four bytes with the lowest first, then the payload. A payload of 300 bytes has the length bytes
// 2c 01 00 00, and the header is 12 bytes long.
std::string frame(std::uint8_t type, const std::string& payload = "") {
  std::string h = "TSPC";
  h += static_cast<char>(type);
  h += std::string(3, '\0');
  for (int i = 0; i < 4; ++i) h += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
  return h + payload;
}

// One packet of 1600 samples, which is 100 ms at 16 kHz and 6400 payload bytes as f32. An
// amplitude of 0 gives silence of the same length.
std::string audio(float amplitude) {
  std::vector<float> s(1600);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = amplitude * std::sin(static_cast<float>(i) * 0.2f);
  std::vector<std::uint8_t> bytes;
  append_f32_le(s, bytes);
  return frame(kPacketAudio, std::string(bytes.begin(), bytes.end()));
}

// The form that allows speech: `speech` is filled in and the refusal is null.
// ControlPacketsAndRefusedSpeech sends the reverse.
std::string speech_config(const std::string& base_url) {
  json c = {{"speech", {{"api_key", "sk-test"}, {"base_url", base_url}, {"model", "whisper-1"}, {"provider", "x"}}},
            {"speech_refusal", nullptr}};
  return frame(kPacketSpeechConfig, c.dump());
}

std::vector<json> of_kind(const WorkerRun& run, const std::string& kind) {
  std::vector<json> out;
  for (const auto& l : run.lines)
    if (l.value("kind", "") == kind) out.push_back(l);
  return out;
}

}  // namespace

TEST(LiveWorker, SpeechThenSilenceUploadsTheSpokenLengthWithHotwords) {
  testsupport::TempDir dir;
  auto db = make_vault(dir, R"(["Tessorin","原告"])");
  testsupport::FakeHttpServer speech;
  speech.reply("POST", "/v1/audio/transcriptions", 200, R"({"text":"原告 tesorin 陈述"})");
  std::vector<std::string> packets{speech_config(speech.url() + "/v1")};
  for (int i = 0; i < 10; ++i) packets.push_back(audio(0.3f));  // 1 s of speech
  for (int i = 0; i < 8; ++i) packets.push_back(audio(0.0f));   // 800 ms of silence
  // The input stays open until the utterance is out: end of input drops a
  // running upload.
  auto run = run_worker(db, packets, [](const std::string& out) {
    // This searches the raw output, so the space after the colon has to match the way the worker
    // prints its JSON.
    return out.find("\"kind\": \"utterance\"") != std::string::npos;
  });
  EXPECT_EQ(run.exit_code, 0);
  auto reqs = speech.requests();
  ASSERT_EQ(reqs.size(), 1u) << json(run.lines).dump();
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-test");
  // 16000 samples of 2 bytes plus the 44-byte header: the 800 ms of silence sent after the speech
  // are not uploaded.
  EXPECT_EQ(reqs[0].form["file"].size(), 44u + 32000u);  // 16-bit WAV of 1 s
  EXPECT_EQ(reqs[0].form["prompt"], "Tessorin，原告");
  auto ready = of_kind(run, "ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0]["speech_enabled"], true);
  EXPECT_EQ(ready[0]["hotword_count"], 2);
  auto utterances = of_kind(run, "utterance");
  ASSERT_EQ(utterances.size(), 1u);
  EXPECT_EQ(utterances[0]["start_ms"], 0);
  EXPECT_EQ(utterances[0]["end_ms"], 1000);
  // The reply spells the first word "tesorin", in lower case and one letter short, and it still
  // counts as a hit. The hits come in the order of the vault's list, not of the text, where 原告
  // stands first.
  EXPECT_EQ(utterances[0]["hotword_hits"], json::parse(R"(["Tessorin","原告"])"));
  for (const auto& l : run.lines) EXPECT_EQ(l.dump().find("sk-test"), std::string::npos);
}

// Sends one packet of each control type and expects one line for each, in order. The second pause
// follows End and must get no line, which shows that the worker stops at End.
TEST(LiveWorker, ControlPacketsAndRefusedSpeech) {
  testsupport::TempDir dir;
  auto db = make_vault(dir, "[]");
  json refused = {{"speech", nullptr}, {"speech_refusal", "case is local only"}};
  auto role = make_speaker_role_packet("S1", "审判长", "judge");
  auto words = make_hotwords_packet({"甲方", " ", "甲方"});
  auto run2 = run_worker(db, {frame(kPacketSpeechConfig, refused.dump()), frame(kPacketPause),
                              frame(role.type, std::string(role.payload.begin(), role.payload.end())),
                              frame(words.type, std::string(words.payload.begin(), words.payload.end())),
                              frame(kPacketEnd), frame(kPacketPause)});
  EXPECT_EQ(run2.exit_code, 0);
  std::vector<std::string> kinds;
  for (const auto& l : run2.lines) kinds.push_back(l["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"ready", "paused", "speaker_role", "hotwords"}));
  EXPECT_EQ(run2.lines[0]["speech_refusal"], "case is local only");
  // A refused configuration still gets its ready line, with speech off and the reason passed on.
  EXPECT_EQ(run2.lines[0]["speech_enabled"], false);
  EXPECT_EQ(run2.lines[2]["label"], "审判长");
  // Of the three words sent, the blank one and the repeated one do not count.
  EXPECT_EQ(run2.lines[3]["count"], 1);
}

TEST(LiveWorker, MalformedStreamsEndWithAnErrorLineAndExit2) {
  testsupport::TempDir dir;
  auto db = make_vault(dir, "[]");
  std::string big_header = "TSPC";
  big_header += '\x01';
  big_header += std::string(3, '\0');
  // The lowest byte comes first, so this is 0x00100001 = 1048577. The explicit length of 4 keeps
  // the zero bytes, at which a plain C string would end.
  big_header += std::string("\x01\x00\x10\x00", 4);  // 1 MiB + 1
  std::string bad_reserved = frame(kPacketPause);
  // Bytes 5 to 7 of the header are reserved and must be zero; this sets the middle one.
  bad_reserved[6] = 1;
  // The truncated header ends after 5 of 12 bytes. The truncated payload announces 2 bytes but is
  // cut at 13, leaving one after the header.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"bad magic", "TSPX" + std::string(8, '\0')},
      {"reserved bytes set", bad_reserved},
      {"payload over 1 MiB", big_header},
      {"truncated header", std::string("TSPC\x02", 5)},
      {"truncated payload", frame(kPacketHotwords, "{}").substr(0, 13)},
  };
  for (const auto& [name, bytes] : cases) {
    auto run = run_worker(db, {bytes});
    EXPECT_EQ(run.exit_code, 2) << name;
    ASSERT_FALSE(run.lines.empty()) << name;
    // The error has to be the last line; others may come before it.
    EXPECT_EQ(run.lines.back()["kind"], "error") << name;
  }
}

// The worker must not wait for a running upload once its input ends. The handler holds its reply
// for 3 s, so an exit within 1.5 s is possible only if the upload is abandoned, and then no
// utterance may be printed.
TEST(LiveWorker, EndsQuicklyOnEndOfStreamWithSpeechStillPending) {
  testsupport::TempDir dir;
  auto db = make_vault(dir, "[]");
  std::atomic<bool> uploading{false};  // outlives the server and its handler
  testsupport::FakeHttpServer speech;
  speech.route("POST", "/v1/audio/transcriptions", [&](const testsupport::FakeRequest&) {
    uploading = true;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return testsupport::FakeResponse(200, R"({"text":"x"})");
  });
  std::vector<std::string> packets{speech_config(speech.url() + "/v1")};
  // These are 16 s of tone without a pause, so the upload starts because the utterance reached its
  // longest length, not because silence ended it.
  for (int i = 0; i < 160; ++i) packets.push_back(audio(0.3f));  // over 15 s: one utterance cut
  // The flag is set by the server's handler and not by output, so the input closes once the upload
  // has reached the server.
  auto run = run_worker(db, packets, [&](const std::string&) { return uploading.load(); });
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_LT(run.after_last_packet, std::chrono::milliseconds(1500));
  EXPECT_TRUE(of_kind(run, "utterance").empty());
}
