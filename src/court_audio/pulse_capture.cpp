/*
 * Lists PulseAudio sources and records from one of them. Device queries open a short-lived
 * connection, start an operation under its lock, and let a callback copy the answer into a
 * collector on the stack while finish() waits. Recording uses a connection that lives as long as
 * the stream: open() connects it corked, play() starts it, and the loop thread then passes
 * fragments from on_read() through deliver() to the caller's callbacks. The loop lock protects the
 * state shared between the calling thread and that loop thread.
 */
#include "court_audio/pulse_capture.h"

#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pulse/timeval.h>

#include <cstdint>
#include <cstring>

#include "court_audio/packet.h"
#include "court_audio/pulse_connection.h"

namespace court_audio {

namespace {

using pulse::Clock;
using pulse::Connection;

// About 10 ms per delivered block: the level events (110 ms) and the 100 ms
// chunks need blocks well below that. Left to the server the record
// fragment is about two seconds.
constexpr pa_usec_t kFragmentUsec = 10 * PA_USEC_PER_MSEC;

constexpr const char* kQueryThread = "ts-pulse-query";
constexpr const char* kCaptureThread = "ts-pulse-capture";

struct SourceFacts {
  std::string name;
  std::optional<std::string> description;
  bool monitor = false;
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
};

// Collects the source entries a list or by-name query answers.
struct SourceCollector {
  const Connection* conn;
  std::vector<SourceFacts> sources;
};

// Called once per source with eol 0, then once more with a nonzero eol for the end of the list or
// an error. The strings in info belong to libpulse and last only for this call, so they are
// copied. Each call wakes the waiting thread, which goes back to sleep until the operation has
// ended.
void collect_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* c = static_cast<SourceCollector*>(userdata);
  if (eol == 0 && info) {
    SourceFacts f;
    f.name = info->name ? info->name : "";
    if (info->description && *info->description) f.description = info->description;
    // monitor_of_sink holds a sink index for a monitor and PA_INVALID_INDEX for an ordinary
    // source.
    f.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    f.rate = info->sample_spec.rate;
    f.channels = info->sample_spec.channels;
    c->sources.push_back(std::move(f));
  }
  c->conn->wake();
}

std::expected<std::vector<SourceFacts>, std::string> list_sources(const Connection& conn) {
  Connection::Lock lock(conn);
  // The callback writes into this stack object from the loop thread. That works because finish()
  // cancels an operation that is still running before it returns, so no callback can reach the
  // object after this function has ended.
  SourceCollector c{&conn, {}};
  pa_operation* op = pa_context_get_source_info_list(conn.context(), &collect_source, &c);
  if (!conn.finish(op, Clock::now() + pulse::kWaitLimit)) {
    return std::unexpected("cannot list PulseAudio sources: " + conn.last_error());
  }
  return std::move(c.sources);
}

std::expected<SourceFacts, std::string> find_source(const Connection& conn, const std::string& name) {
  Connection::Lock lock(conn);
  SourceCollector c{&conn, {}};
  pa_operation* op = pa_context_get_source_info_by_name(conn.context(), name.c_str(), &collect_source, &c);
  // An unknown name can end the operation without delivering an entry, so an empty result is an
  // error too. The check also protects the front() call below.
  if (!conn.finish(op, Clock::now() + pulse::kWaitLimit) || c.sources.empty()) {
    return std::unexpected("no PulseAudio source named \"" + name + "\"");
  }
  return std::move(c.sources.front());
}

struct ServerFacts {
  const Connection* conn;
  std::optional<std::string> default_source;
};

void collect_server(pa_context*, const pa_server_info* info, void* userdata) {
  auto* s = static_cast<ServerFacts*>(userdata);
  if (info && info->default_source_name && *info->default_source_name) s->default_source = info->default_source_name;
  s->conn->wake();
}

// An unreachable answer and a server with no default source both come back as nullopt. The caller
// must not hold the connection's lock, since the function takes it itself.
std::optional<std::string> default_source_name(const Connection& conn) {
  Connection::Lock lock(conn);
  ServerFacts s{&conn, {}};
  pa_operation* op = pa_context_get_server_info(conn.context(), &collect_server, &s);
  if (!conn.finish(op, Clock::now() + pulse::kWaitLimit)) return std::nullopt;
  return s.default_source;
}

// The NE formats use the machine's own byte order, so deliver() can view the bytes as float or
// int16_t without swapping.
std::expected<pa_sample_format_t, std::string> pulse_format(const StreamConfig& config) {
  switch (config.format) {
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    default: return std::unexpected("PulseAudio streams carry f32 or i16 samples, not " + config.format_name);
  }
}

// A record stream on a connection of its own; its callbacks run on that
// connection's loop thread with the loop locked.
class PulseInputStream final : public InputStream {
 public:
  // Failures here are returned and do not reach on_error, because opened_ is still false. If
  // connect() fails, destroying the half-built object releases the stream and the connection.
  static std::expected<std::unique_ptr<InputStream>, std::string> open(const InputDevice& device,
                                                                       const StreamConfig& config,
                                                                       StreamCallbacks callbacks);
  // Must not run on the loop thread, for example from inside a stream callback: it takes the loop
  // lock and then joins that thread.
  ~PulseInputStream() override;
  std::expected<void, std::string> play() override;

 private:
  PulseInputStream(std::unique_ptr<Connection> conn, std::string device, SampleFormat format, StreamCallbacks cb)
      : conn_(std::move(conn)), device_(std::move(device)), format_(format), cb_(std::move(cb)) {}

  std::expected<void, std::string> connect(const pa_sample_spec& spec);
  static void on_state(pa_stream* s, void* userdata);
  static void on_read(pa_stream* s, std::size_t nbytes, void* userdata);
  static void on_success(pa_stream*, int, void* userdata);
  void deliver(const void* data, std::size_t bytes);

  // Outlives stream_, which is created on this connection's context and must be released before
  // it.
  std::unique_ptr<Connection> conn_;
  std::string device_;
  SampleFormat format_;
  StreamCallbacks cb_;
  pa_stream* stream_ = nullptr;
  // Written under the loop lock and read in on_state(), which runs with that lock held.
  bool opened_ = false;          // open() succeeded: failures now go to on_error
  bool error_reported_ = false;  // on_error is called once
  std::vector<float> f32_;       // aligned copies of unaligned fragments
  std::vector<std::int16_t> i16_;
};

std::expected<std::unique_ptr<InputStream>, std::string> PulseInputStream::open(const InputDevice& device,
                                                                              const StreamConfig& config,
                                                                              StreamCallbacks callbacks) {
  auto format = pulse_format(config);
  if (!format) return std::unexpected(format.error());
  pa_sample_spec spec{*format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
  // The channel count is compared before narrowing: 257 channels would become 1 in the 8-bit field
  // and pass pa_sample_spec_valid().
  if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
    return std::unexpected("invalid stream configuration: " + std::to_string(config.sample_rate) + " Hz, " +
                           std::to_string(config.channels) + " channels");
  }
  auto conn = Connection::open(kCaptureThread);
  if (!conn) return std::unexpected(conn.error());
  std::unique_ptr<PulseInputStream> s(
      new PulseInputStream(std::move(*conn), device.id, config.format, std::move(callbacks)));
  if (auto r = s->connect(spec); !r) return std::unexpected(r.error());
  return s;
}

std::expected<void, std::string> PulseInputStream::connect(const pa_sample_spec& spec) {
  Connection::Lock lock(*conn_);
  pa_channel_map map;
  // Extends the default map with auxiliary positions when the channel count has no standard
  // layout, so unusual devices still get a valid map.
  pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
  stream_ = pa_stream_new(conn_->context(), "Tessorin microphone", &spec, &map);
  if (!stream_) return std::unexpected("cannot create a PulseAudio stream: " + conn_->last_error());
  pa_stream_set_state_callback(stream_, &on_state, this);
  pa_stream_set_read_callback(stream_, &on_read, this);
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);  // every field "server's choice" ...
  // At 48000 Hz with two float channels, 10 ms is 480 frames of 8 bytes, which is 3840 bytes.
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));  // ... but this one
  // Starting corked keeps audio from flowing until play() is called. ADJUST_LATENCY asks the
  // server to adapt the source's latency to the requested fragment size.
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
  // A source chosen by name stays that source: when it goes, the stream
  // fails (and on_error says so) instead of moving to another microphone.
  if (!device_.empty()) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
  // A null device lets the server pick its default source. Such a stream lacks DONT_MOVE and may
  // be moved to another source.
  const char* dev = device_.empty() ? nullptr : device_.c_str();
  if (pa_stream_connect_record(stream_, dev, &attr, flags) < 0) {
    return std::unexpected("cannot open PulseAudio source \"" + device_ + "\": " + conn_->last_error());
  }
  pa_stream* st = stream_;
  // The wait gives up the loop lock while it sleeps, which lets the loop thread process the reply
  // and run on_state(). Failure states end the wait as well, so a refused stream does not use up
  // the whole limit.
  bool settled = conn_->wait_until(
      [st] {
        auto state = pa_stream_get_state(st);
        return state == PA_STREAM_READY || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
      },
      Clock::now() + pulse::kWaitLimit);
  if (!settled) return std::unexpected("PulseAudio source \"" + device_ + "\" did not open in time");
  if (pa_stream_get_state(st) != PA_STREAM_READY) {
    return std::unexpected("cannot open PulseAudio source \"" + device_ + "\": " + conn_->last_error());
  }
  // The lock has been held since the READY check, so no state change can slip in between. From
  // here on a lost stream is reported through on_error.
  opened_ = true;
  return {};
}

PulseInputStream::~PulseInputStream() {
  if (stream_) {
    Connection::Lock lock(*conn_);
    // Callbacks are removed before disconnecting; otherwise the resulting TERMINATED state would
    // reach on_state() and be reported as an error during an ordinary close.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }
  // The lock's scope has ended by now, as it must: joining the loop thread while holding its lock
  // would deadlock. The scratch buffers are wiped afterwards, when no callback can write to them.
  conn_.reset();  // joins the loop thread
  wipe_vector(f32_);
  wipe_vector(i16_);
}

// Waits for the server to acknowledge the start, so it must not be called from a stream callback:
// the loop thread would be waiting for itself. Blocks may already arrive before it returns.
std::expected<void, std::string> PulseInputStream::play() {
  Connection::Lock lock(*conn_);
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
    return std::unexpected("PulseAudio stream is not open: " + conn_->last_error());
  }
  // A cork value of 0 means uncork, which starts the flow of fragments.
  pa_operation* op = pa_stream_cork(stream_, 0, &on_success, this);
  if (!conn_->finish(op, Clock::now() + pulse::kWaitLimit)) {
    return std::unexpected("cannot start the PulseAudio stream: " + conn_->last_error());
  }
  return {};
}

void PulseInputStream::on_success(pa_stream*, int, void* userdata) {
  static_cast<PulseInputStream*>(userdata)->conn_->wake();
}

// Wakes first in every state, because connect() sleeps until the stream settles. on_error then
// runs on the loop thread with the loop locked, so a slow handler holds up the whole connection.
void PulseInputStream::on_state(pa_stream* s, void* userdata) {
  auto* self = static_cast<PulseInputStream*>(userdata);
  self->conn_->wake();
  auto state = pa_stream_get_state(s);
  if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
  if (!self->opened_ || self->error_reported_) return;
  self->error_reported_ = true;
  if (self->cb_.on_error) {
    self->cb_.on_error("PulseAudio source \"" + self->device_ + "\" stopped: " + self->conn_->last_error());
  }
}

// Drains whatever is queued, since one notification may cover several fragments. The data pointer
// is valid until pa_stream_drop(), so delivery comes first and a callback that needs the samples
// later must copy them.
void PulseInputStream::on_read(pa_stream* s, std::size_t, void* userdata) {
  auto* self = static_cast<PulseInputStream*>(userdata);
  for (;;) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    // Zero bytes means the queue is empty, and then there is nothing to drop. A hole has a length
    // but no data and still needs the drop, or the next peek would return it again.
    if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
    if (data) self->deliver(data, bytes);  // a hole (no data) is dropped
    pa_stream_drop(s);
  }
}

// Views the fragment in place when its address suits T and copies it otherwise: a float fragment
// at an address ending in 2 is copied, as 2 % 4 is not 0. Bytes beyond the last whole sample are
// left out. The span points into either the fragment or scratch, so it holds only until the drop
// or the next use of scratch.
template <typename T>
std::span<const T> as_samples(const void* data, std::size_t bytes, std::vector<T>& scratch) {
  const std::size_t n = bytes / sizeof(T);
  if (reinterpret_cast<std::uintptr_t>(data) % alignof(T) == 0) return {static_cast<const T*>(data), n};
  scratch.resize(n);
  std::memcpy(scratch.data(), data, n * sizeof(T));
  return scratch;
}

// pulse_format() has refused everything but F32 and I16, so the second branch can only mean I16. A
// block whose callback is not set is discarded.
void PulseInputStream::deliver(const void* data, std::size_t bytes) {
  if (format_ == SampleFormat::F32) {
    if (cb_.on_f32) cb_.on_f32(as_samples(data, bytes, f32_));
  } else if (cb_.on_i16) {
    cb_.on_i16(as_samples(data, bytes, i16_));
  }
}

class PulseCaptureHost final : public CaptureHost {
 public:
  // Runs two queries over one connection: the server's default name, then that source's details.
  // Any failure gives nullopt, so callers cannot tell an unreachable server from a missing
  // default.
  std::optional<InputDevice> default_input() override {
    auto conn = Connection::open(kQueryThread);
    if (!conn) return std::nullopt;
    auto name = default_source_name(**conn);
    if (!name) return std::nullopt;
    auto facts = find_source(**conn, *name);
    // A sink's monitor is not a microphone: a server without one has no
    // default input.
    if (!facts || facts->monitor) return std::nullopt;
    return InputDevice{facts->name, facts->description};
  }

  std::expected<std::vector<InputDevice>, std::string> input_devices() override {
    auto conn = Connection::open(kQueryThread);
    if (!conn) return std::unexpected(conn.error());
    auto sources = list_sources(**conn);
    if (!sources) return std::unexpected(sources.error());
    std::vector<InputDevice> out;
    for (auto& f : *sources) {
      // The strings are moved out of the local list, which is not used again.
      if (!f.monitor) out.push_back(InputDevice{std::move(f.name), std::move(f.description)});
    }
    return out;
  }

  std::expected<StreamConfig, std::string> default_config(const InputDevice& device) override {
    auto conn = Connection::open(kQueryThread);
    if (!conn) return std::unexpected(conn.error());
    auto facts = find_source(**conn, device.id);
    if (!facts) return std::unexpected(facts.error());
    // Whatever the hardware delivers, the server converts to floats.
    return StreamConfig{facts->rate, facts->channels, SampleFormat::F32, "f32"};
  }

  std::expected<std::unique_ptr<InputStream>, std::string> open(const InputDevice& device,
                                                                const StreamConfig& config,
                                                                StreamCallbacks callbacks) override {
    return PulseInputStream::open(device, config, std::move(callbacks));
  }
};

}  // namespace

std::shared_ptr<CaptureHost> make_pulse_capture_host() { return std::make_shared<PulseCaptureHost>(); }

}  // namespace court_audio
