#include "sidecar/listings_ahead.h"

#include <algorithm>
#include <system_error>

namespace sidecar {

namespace {

// Listings held at once (asked for and not yet taken or dropped).
constexpr std::size_t kMaxHeld = 64;

}  // namespace

ListingsAhead::~ListingsAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ListingsAhead::ask(const std::vector<std::string>& dirs) {
  if (dirs.empty() || no_thread_) return;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { work(); });
    } catch (const std::system_error&) {
      no_thread_ = true;
      return;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t room = kMaxHeld - std::min(kMaxHeld, items_.size());
    const std::size_t n = std::min(room, dirs.size());
    // Ahead of what was asked before: the walk enters these first.
    for (std::size_t i = n; i-- > 0;)
      if (items_.try_emplace(dirs[i]).second) next_.push_front(dirs[i]);
  }
  work_cv_.notify_one();
}

std::unique_ptr<FolderListing> ListingsAhead::take(const std::string& dir) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = items_.find(dir);
    if (it != items_.end() && it->second.begun) {
      // Only this side removes items, so the one waited for stays.
      done_cv_.wait(lock, [&] { return it->second.listing != nullptr; });
      auto listing = std::move(it->second.listing);
      items_.erase(it);
      return listing;
    }
    if (it != items_.end()) items_.erase(it);
  }
  return std::make_unique<FolderListing>(dir);
}

void ListingsAhead::forget(const std::vector<std::string>& dirs) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& d : dirs) items_.erase(d);
}

void ListingsAhead::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    work_cv_.wait(lock, [this] { return stopping_ || !next_.empty(); });
    if (stopping_) return;
    const std::string dir = std::move(next_.front());
    next_.pop_front();
    auto it = items_.find(dir);
    if (it == items_.end() || it->second.begun) continue;  // taken, dropped or begun already
    it->second.begun = true;
    lock.unlock();
    auto listing = std::make_unique<FolderListing>(dir, true);
    lock.lock();
    // Dropped meanwhile, perhaps asked for again since: then read again.
    it = items_.find(dir);
    if (it == items_.end() || !it->second.begun) continue;
    it->second.listing = std::move(listing);
    done_cv_.notify_all();
  }
}

}  // namespace sidecar
