// A bounded many-to-one channel for the live session's queues. Sends never
// wait: a full channel or one whose receiver is gone drops what is sent. The
// receiver's `recv` ends (nullopt) once the channel is empty and the last
// sender is gone, so dropping every sender is the end of input. A feeder
// faster than live capture (a benchmark's) waits for room before it sends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace court_audio {

namespace detail {
template <typename T>
struct ChannelCore {
  explicit ChannelCore(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable room;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
};
}  // namespace detail

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Sender(const Sender& o) : core_(o.core_) {
    if (core_) {
      std::lock_guard l(core_->mutex);
      ++core_->senders;
    }
  }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues `value` when there is room and a receiver; false when it was
  // dropped. Never waits beyond the short internal lock.
  bool try_send(T value) {
    if (!core_) return false;
    {
      std::lock_guard l(core_->mutex);
      if (!core_->receiver_alive || core_->items.size() >= core_->capacity) return false;
      core_->items.push_back(std::move(value));
    }
    core_->ready.notify_one();
    return true;
  }

  // Waits until the channel has room for one more item or its receiver is
  // gone. The capture path never calls it: it sends as the device's pace
  // allows.
  void wait_for_room() {
    if (!core_) return;
    std::unique_lock l(core_->mutex);
    core_->room.wait(l, [&] { return !core_->receiver_alive || core_->items.size() < core_->capacity; });
  }

  // Gives up this sender; the last one gone ends the receiver's input.
  void reset() {
    if (!core_) return;
    bool last;
    {
      std::lock_guard l(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) core_->ready.notify_all();
    core_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    core_ = std::move(o.core_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits for the next item; nullopt once empty with no sender left.
  std::optional<T> recv() {
    std::unique_lock l(core_->mutex);
    core_->ready.wait(l, [&] { return !core_->items.empty() || core_->senders == 0; });
    return take(l);
  }

  // As `recv`, waiting at most `timeout`; nullopt on time-out too.
  template <typename Rep, typename Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock l(core_->mutex);
    core_->ready.wait_for(l, timeout, [&] { return !core_->items.empty() || core_->senders == 0; });
    return take(l);
  }

  // True once the channel is empty and every sender is gone.
  bool disconnected() {
    std::lock_guard l(core_->mutex);
    return core_->items.empty() && core_->senders == 0;
  }

  // Drops the receiver: later sends fail and queued items are discarded.
  void close() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard l(core_->mutex);
      core_->receiver_alive = false;
      dropped.swap(core_->items);
    }
    core_->room.notify_all();
    core_.reset();
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (core_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(core_->items.front()));
    core_->items.pop_front();
    core_->room.notify_one();
    return v;
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A channel holding at most `capacity` items (at least 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace court_audio
