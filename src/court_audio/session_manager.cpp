/*
 * Runs a live session as a pipeline: the microphone thread feeds a packet queue, a writer thread
 * moves it into the worker's stdin, and a reader thread turns the worker's stdout into application
 * events. start() collects everything in a local Parts and moves it into the manager only after
 * the microphone has answered its handshake. stop() and a failed start share take_down(), whose
 * order matters because one thread's end is what lets the next finish. The pause flag and the
 * recorded byte count are atomics shared with the session's threads.
 */
#include "court_audio/session_manager.h"

#include <chrono>
#include <system_error>

#include "court_audio/devices.h"
#include "court_audio/mp3_writer.h"
#include "util/text.h"

namespace court_audio {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kCourtRecordingRefused =
    "安全拦截：开庭模式严格维持 100% 纯内存零录音，禁止传入任何音频落盘路径！";
constexpr const char* kNoDevice = "未检测到可用麦克风输入设备，请检查系统声音输入设置或麦克风权限。";
constexpr const char* kHandshakeTimeout = "等待麦克风硬件响应超时，请检查麦克风连接或系统权限。";
constexpr auto kHandshakeWait = 5s;
constexpr auto kWorkerGrace = 400ms;
constexpr auto kWorkerPoll = 40ms;
constexpr std::size_t kPacketQueue = 96;
constexpr std::size_t kMp3Queue = 128;

// Case and surrounding blanks do not matter: " Meeting " gives "meeting", and blank text means
// "court". The error quotes the argument as it was passed.
std::expected<std::string, std::string> parse_mode(const std::string& arg) {
  const std::string m = util::ascii_lower(util::trim(arg));
  if (m.empty() || m == "court") return "court";
  if (m == "meeting") return "meeting";
  return std::unexpected("不支持的语音工作台模式: " + arg);
}

// Waits up to 400 ms for the worker to end on its own, then kills it; every
// error is ignored.
void end_worker(proc_util::Child& worker) {
  if (worker.wait_for(kWorkerGrace, kWorkerPoll)) return;
  (void)worker.kill();
  (void)worker.wait();
}

// Takes a session down in the fixed order: microphone stop, microphone
// join, MP3 join (the file is finished), the recording deleted when asked,
// End for the worker, then the worker given its grace and reaped.
void take_down(CourtLiveSessionManager::Parts& p, bool delete_recording) {
  if (p.mic_stop) {
    (void)p.mic_stop->try_send(StopSignal{});
    // Dropping the sender also ends the microphone thread's wait, so the join below does not
    // depend on the signal having been queued.
    p.mic_stop.reset();
  }
  // The microphone thread owns the MP3 queue's sender. It has to end first, because the closing of
  // that queue is the only sign to finish that the MP3 thread gets from here.
  if (p.mic_thread.joinable()) p.mic_thread.join();
  if (p.mp3_thread.joinable()) p.mp3_thread.join();
  // After the MP3 join nothing writes to the file any more. stop() passes false, so a finished
  // recording is kept; a failed start passes true once the file exists.
  if (delete_recording && p.recording) {
    std::error_code ec;
    fs::remove(*p.recording, ec);
  }
  p.recording.reset();
  // With the microphone joined, no audio can be queued behind the End packet.
  if (p.packets) {
    (void)p.packets->try_send(EndPacket{});
    p.packets.reset();
  }
  if (p.worker) {
    end_worker(*p.worker);
    p.worker.reset();
  }
}

std::expected<proc_util::Child, std::string> spawn_worker(const LiveSessionRequest& req, const fs::path& script,
                                                          const std::string& mode) {
  proc_util::Command cmd(req.interpreter.string());
  cmd.arg(script.string())
      .arg("--acoustic-dir").arg(req.acoustic_dir.string())
      .arg("--db-path").arg(req.db_path.string())
      .arg("--case-id").arg(req.case_id)
      .arg("--session-mode").arg(mode);
  if (req.endpoint) cmd.arg("--llm-base-url").arg(req.endpoint->base_url).arg("--llm-model").arg(req.endpoint->model);
  // Unbuffered output lets event lines reach the reader as they are printed, and UTF-8 mode
  // matters because the reader drops lines that are not valid UTF-8.
  cmd.dir(req.data_root).env("PYTHONUNBUFFERED", "1").env("PYTHONUTF8", "1");
  cmd.in = proc_util::Stdio::Pipe;
  cmd.out = proc_util::Stdio::Pipe;
  // Nothing here reads the worker's stderr, so it is discarded rather than piped, where a full
  // pipe would block the worker.
  cmd.err = proc_util::Stdio::Null;
  return proc_util::spawn(cmd);
}

}  // namespace

util::OrderedJson to_json(const CourtLiveSessionStatus& s) {
  util::OrderedJson j;
  j["running"] = s.running;
  j["mic_paused"] = s.mic_paused;
  j["device_name"] = s.device_name;
  j["llm_enabled"] = s.llm_enabled;
  j["llm_endpoint"] = util::or_null(s.llm_endpoint);
  j["session_mode"] = s.session_mode;
  // The path of the file the MP3 writer fills, or null when the last started session had no
  // recording.
  j["recording_wav_path"] = util::or_null(s.recording_wav_path);
  j["recorded_bytes"] = s.recorded_bytes;
  return j;
}

// base_url alone decides whether "speech" is an object; the other three fields then fall back to
// empty strings. With no endpoint it stays null and the refusal tells the worker why.
ControlPacket make_speech_config_packet(const SpeechConfig& c) {
  util::Json body = {{"speech", nullptr}, {"speech_refusal", util::or_null(c.refusal)}};
  if (c.has_endpoint()) {
    body["speech"] = {{"api_key", c.api_key.value_or("")},
                      {"base_url", c.base_url.value_or("")},
                      {"model", c.model.value_or("")},
                      {"provider", c.provider.value_or("")}};
  }
  std::string text = util::dump_compact(body);
  ControlPacket p{kPacketSpeechConfig, std::vector<std::uint8_t>(text.begin(), text.end())};
  // The packet has its own copy of the bytes by now, so the serialized text and the key inside the
  // JSON tree can be wiped. Wiping earlier would send a blanked key.
  wipe(text.data(), text.size());
  if (body["speech"].is_object()) {
    auto& key = body["speech"]["api_key"].get_ref<std::string&>();
    wipe(key.data(), key.size());
  }
  return p;
}

// Both atomics exist from the start because stop() and status() dereference them even before a
// first session.
CourtLiveSessionManager::CourtLiveSessionManager()
    : paused_(std::make_shared<std::atomic<bool>>(false)),
      recorded_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

// Joins the session's threads; destroying a std::thread that is still joinable would terminate the
// process.
CourtLiveSessionManager::~CourtLiveSessionManager() { (void)stop(); }

std::expected<CourtLiveSessionStatus, std::string> CourtLiveSessionManager::start(const LiveSessionRequest& req) {
  auto mode = parse_mode(req.session_mode);
  if (!mode) return std::unexpected(mode.error());
  if (*mode == "court" && req.recording_path) return std::unexpected(kCourtRecordingRefused);
  (void)stop();

  // The previous session is gone from here on, so a missing script or device leaves nothing
  // running.
  const fs::path script = req.data_root / "core" / "court_live_worker.py";
  std::error_code ec;
  if (!fs::is_regular_file(script, ec)) return std::unexpected("未找到本地开庭语音处理脚本: " + script.string());
  // A null host ends up as "no device", which is why req.host can be dereferenced freely below.
  auto device = req.host ? select_input_device(*req.host, req.device_name) : std::nullopt;
  if (!device) return std::unexpected(kNoDevice);
  auto config = req.host->default_config(*device);
  if (!config) return std::unexpected("无法读取麦克风音频格式（请确认已授予麦克风权限）: " + config.error());

  Parts parts;
  // Held outside the child because each pipe end goes to a different thread; optional so that a
  // failure can close them early.
  std::optional<proc_util::Fd> in, out;
  {
    auto child = spawn_worker(req, script, *mode);
    if (!child) return std::unexpected("启动本地语音声纹工作进程失败: " + child.error());
    in.emplace(child->take_stdin());
    out.emplace(child->take_stdout());
    parts.worker = std::make_unique<proc_util::Child>(std::move(*child));
  }
  // Every failure from here on takes down what was started.
  auto fail = [&](std::string message, bool delete_recording) -> std::unexpected<std::string> {
    // Closing the pipe ends still held here gives the worker end of input before its grace period
    // begins.
    in.reset();
    out.reset();
    take_down(parts, delete_recording);
    return std::unexpected(std::move(message));
  };
  if (!*in) return fail("无法打开语音进程输入管道", false);
  if (!*out) return fail("无法打开语音进程输出管道", false);

  // std::function needs a copyable callable, so the pipe is moved into a shared_ptr that the
  // lambda can copy. The same pattern carries the receivers and pipe of the threads below.
  auto reader = start_named_thread("ts-court-stdout", [fd = std::make_shared<proc_util::Fd>(std::move(*out)),
                                                       handle = req.handle]() mutable {
    run_output_reader(std::move(*fd), handle);
  });
  if (!reader) return fail("创建语音事件监听线程失败: " + reader.error(), false);
  // Detached because it ends by itself when the worker's stdout closes. It owns the pipe and a
  // share of the handle, and refers to nothing in the manager.
  reader->detach();

  auto [packet_tx, packet_rx] = make_channel<WorkerPacket>(kPacketQueue);
  // The worker learns where it may send audio before any audio comes.
  (void)packet_tx.try_send(make_speech_config_packet(req.speech));
  auto writer = start_named_thread("ts-court-stdin", [rx = std::make_shared<PacketReceiver>(std::move(packet_rx)),
                                                      fd = std::make_shared<proc_util::Fd>(std::move(*in))] {
    (void)run_packet_writer(*rx, fd->release());
  });
  parts.packets.emplace(std::move(packet_tx));
  if (!writer) return fail("创建语音内存管道线程失败: " + writer.error(), false);
  writer->detach();

  // A fresh counter, like the fresh pause flag below, belongs to this attempt. The members switch
  // to them only on success, so a failed start leaves the old values in status().
  auto recorded = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<Mp3Sender> mp3_tx;
  if (*mode == "meeting" && req.recording_path) {
    auto mp3 = StreamingMp3Writer::create(*req.recording_path, recorded);
    if (!mp3) return fail(mp3.error(), false);
    // Set only after create() succeeded, so take_down() does not delete whatever stood at that
    // path when creation fails.
    parts.recording = *req.recording_path;
    auto [tx, rx] = make_channel<std::vector<float>>(kMp3Queue);
    auto t = start_named_thread("ts-meeting-mp3", [rx = std::make_shared<Mp3Receiver>(std::move(rx)),
                                                   w = std::shared_ptr<StreamingMp3Writer>(std::move(*mp3))] {
      run_mp3_thread(*rx, *w);
    });
    if (!t) return fail("创建会谈 MP3 编码线程失败: " + t.error(), true);
    parts.mp3_thread = std::move(*t);
    mp3_tx.emplace(std::move(tx));
  }

  auto paused = std::make_shared<std::atomic<bool>>(false);
  // One slot is enough for each: a single stop signal, and a single handshake that the microphone
  // can leave before start() begins to wait.
  auto [stop_tx, stop_rx] = make_channel<StopSignal>(1);
  auto [ready_tx, ready_rx] = make_channel<Handshake>(1);
  {
    // The packet sender is copied, since the manager keeps one for control packets. The MP3 sender
    // is moved, so the recording queue closes with the microphone thread.
    auto mic_in = std::make_shared<MicThreadInput>(MicThreadInput{
        req.host, *device, *config, paused, *parts.packets, std::move(mp3_tx), req.handle, std::move(stop_rx),
        std::move(ready_tx)});
    auto mic = start_named_thread("ts-court-mic", [mic_in] { run_mic_thread(std::move(*mic_in)); });
    parts.mic_stop.emplace(std::move(stop_tx));
    if (!mic) {
      // Releases the MP3 sender held in the input; otherwise fail() would join an MP3 thread whose
      // queue is still open.
      mic_in.reset();
      return fail("启动麦克风采音线程失败: " + mic.error(), true);
    }
    parts.mic_thread = std::move(*mic);
  }

  // Two layers: an empty result means no handshake arrived within 5 s, while an inner error
  // carries the microphone's own message. By now a meeting's file may exist, so both cases delete
  // it.
  auto answer = ready_rx.recv_for(kHandshakeWait);
  if (!answer) return fail(kHandshakeTimeout, true);
  if (!*answer) return fail(answer->error(), true);

  // stop() above left parts_ without threads; move-assigning onto a joinable std::thread would
  // terminate the process.
  parts_ = std::move(parts);
  running_ = true;
  paused_ = std::move(paused);
  recorded_ = std::move(recorded);
  device_name_ = device->name.value_or("默认麦克风");
  endpoint_ = req.endpoint ? std::optional<std::string>(req.endpoint->base_url) : std::nullopt;
  session_mode_ = *mode;
  recording_path_.reset();
  if (req.recording_path && *mode == "meeting") recording_path_ = util::from_utf8_lossy(req.recording_path->string());
  return status();
}

// With empty parts each step of take_down() is skipped. Device name, mode, recording path and byte
// count are kept, so the returned status still describes the ended session, while the cleared
// endpoint turns llm_enabled off.
CourtLiveSessionStatus CourtLiveSessionManager::stop() {
  take_down(parts_, false);
  running_ = false;
  paused_->store(false);
  endpoint_.reset();
  return status();
}

CourtLiveSessionStatus CourtLiveSessionManager::status() const {
  CourtLiveSessionStatus s;
  s.running = running_;
  s.mic_paused = paused_->load();
  s.device_name = device_name_;
  s.llm_enabled = endpoint_.has_value();
  s.llm_endpoint = endpoint_;
  s.session_mode = session_mode_;
  s.recording_wav_path = recording_path_;
  s.recorded_bytes = recorded_->load();
  return s;
}

CourtLiveSessionStatus CourtLiveSessionManager::set_mic_paused(bool paused) {
  // exchange() finds the change from running to paused, and only that change queues a pause
  // packet; repeating a pause or resuming queues none. A pause set with no session does not carry
  // over, since start() installs a new flag.
  const bool was = paused_->exchange(paused);
  if (paused && !was && parts_.packets) (void)parts_.packets->try_send(ControlPacket{kPacketPause, {}});
  return status();
}

void CourtLiveSessionManager::queue_control(ControlPacket packet) {
  if (parts_.packets) (void)parts_.packets->try_send(std::move(packet));
}

void CourtLiveSessionManager::update_hotwords(const std::vector<std::string>& hotwords) {
  // Checked here as well as in queue_control() so that no packet is built when there is no
  // session.
  if (parts_.packets) queue_control(make_hotwords_packet(hotwords));
}

void CourtLiveSessionManager::notify_speaker_role(const std::string& speaker_id, const std::string& role_category,
                                                  const std::string& label) {
  // The label goes before role_category here, the reverse of this method's own parameters. All are
  // strings, so a mix-up would still compile.
  if (parts_.packets) queue_control(make_speaker_role_packet(speaker_id, label, role_category));
}

void CourtLiveSessionManager::reassign_utterance_speaker(const std::string& utterance_id,
                                                         const std::string& target_speaker_id,
                                                         const std::string& role_category, const std::string& label) {
  if (parts_.packets) queue_control(make_reassign_packet(utterance_id, target_speaker_id, label, role_category));
}

std::optional<int> CourtLiveSessionManager::worker_pid() const {
  // The child is kept until take_down(), so an id is returned even if the worker has already
  // exited by itself.
  if (!parts_.worker) return std::nullopt;
  return parts_.worker->pid();
}

}  // namespace court_audio
