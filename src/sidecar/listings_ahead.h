// Folder listings read ahead of a walk on one thread of their own: the
// walk names the folders it will enter next, and takes each listing when
// it gets there (reading it itself when the thread has not begun it).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sidecar/folder_listing.h"

namespace sidecar {

class ListingsAhead {
 public:
  ListingsAhead() = default;
  ~ListingsAhead();  // stops the thread; listings not taken are dropped
  ListingsAhead(const ListingsAhead&) = delete;
  ListingsAhead& operator=(const ListingsAhead&) = delete;

  // Folders to be entered soon, the first first; beyond a bound, the rest
  // are left to be read when taken.
  void ask(const std::vector<std::string>& dirs);
  // The listing of `dir`: the one read ahead, or else one read here.
  std::unique_ptr<FolderListing> take(const std::string& dir);
  // Drops the listings of `dirs` that were not taken.
  void forget(const std::vector<std::string>& dirs);

 private:
  struct Item {
    bool begun = false;
    std::unique_ptr<FolderListing> listing;
  };
  void work();

  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<std::string> next_;  // to read, the first first
  std::unordered_map<std::string, Item> items_;
  bool stopping_ = false;
  bool no_thread_ = false;
  std::thread thread_;
};

}  // namespace sidecar
