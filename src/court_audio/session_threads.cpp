/*
 * Contains the two ends of a session: a reader that turns the worker's output into events, and a
 * thread that keeps the microphone stream open from handshake to stop. Each owns what it is handed
 * and lets go of it on return, and the session's shutdown relies on that.
 */
#include "court_audio/session_threads.h"

#include <pthread.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "util/text.h"

namespace court_audio {

// The name is captured as a pointer, so it must stay valid until the new thread has set it; string
// literals do.
std::expected<std::thread, std::string> start_named_thread(const char* name, std::function<void()> fn) {
  try {
    return std::thread([name, fn = std::move(fn)] {
      pthread_setname_np(pthread_self(), name);
      fn();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

namespace {

// Empties the buffer on every path, so the caller can collect the next line in it at once.
void relay_line(std::string& line, state::AppHandle* handle) {
  if (!line.empty() && util::is_valid_utf8(line)) {
    std::string text = util::trim(line);
    if (!text.empty()) {
      util::Json value = util::parse_json_lenient(text);
      // Keys come out sorted: util::Json keeps its objects in key order.
      if (!value.is_discarded() && handle != nullptr) (void)handle->emit("court-live-event", util::OrderedJson(value));
    }
  }
  line.clear();
}

}  // namespace

void run_output_reader(proc_util::Fd out, const std::shared_ptr<state::AppHandle>& handle) {
  char buf[8192];
  std::string line;
  bool oversized = false;  // the current line outgrew the limit: skip to its end
  for (;;) {
    // A read may end inside a line or a UTF-8 character, so bytes are gathered and checked only as
    // a whole line.
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        if (oversized) line.clear();
        else relay_line(line, handle.get());
        oversized = false;
      } else if (!oversized) {
        line.push_back(buf[i]);
        // A line of exactly 1048576 bytes is still relayed; one more byte drops it, and the flag
        // skips the rest up to the newline.
        if (line.size() > kMaxWorkerLineBytes) {
          oversized = true;
          line.clear();
        }
      }
    }
  }
  // The last line may come without a newline.
  if (!oversized) relay_line(line, handle.get());
  out.reset();
}

namespace {

std::string upper_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The callbacks keep a bare pointer, so the handler must outlive the stream. A stream error is
// only logged and does not end the session.
StreamCallbacks callbacks_for(BlockHandler* h) {
  StreamCallbacks cb;
  cb.on_f32 = [h](std::span<const float> b) { h->on_f32(b); };
  cb.on_i16 = [h](std::span<const std::int16_t> b) { h->on_i16(b); };
  cb.on_u16 = [h](std::span<const std::uint16_t> b) { h->on_u16(b); };
  cb.on_error = [](const std::string& e) {
    std::fprintf(stderr, "[court_audio] microphone stream error: %s\n", e.c_str());
  };
  return cb;
}

}  // namespace

void run_mic_thread(MicThreadInput in) {
  if (in.config.format == SampleFormat::Other) {
    (void)in.ready.try_send(std::unexpected("当前麦克风采样格式暂不支持 (" + upper_ascii(in.config.format_name) + ")"));
    return;
  }
  // The handler outlives the stream: the stream's destructor ends every
  // callback before the handler (and with it the queue senders) goes.
  auto handler = std::make_unique<BlockHandler>(in.config.sample_rate, in.config.channels, std::move(in.packets),
                                                std::move(in.mp3), in.paused, in.handle);
  auto stream = in.host->open(in.device, in.config, callbacks_for(handler.get()));
  if (!stream) {
    (void)in.ready.try_send(
        std::unexpected("打开麦克风输入流失败（请检查系统隐私设置中的麦克风权限）: " + stream.error()));
    return;
  }
  // On an early return the stream, declared after the handler, is destroyed first, the same order
  // as the explicit resets below.
  if (auto played = (*stream)->play(); !played) {
    (void)in.ready.try_send(std::unexpected("启动麦克风实时采音失败: " + played.error()));
    return;
  }
  (void)in.ready.try_send(Handshake{});
  in.ready.reset();
  (void)in.stop.recv();
  stream->reset();
  handler.reset();
}

}  // namespace court_audio
