// Jobs: the control through which a cancel request reaches a job's thread
// and its current child process, and the registry of running jobs.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "proc_util/process.h"

namespace state {

class JobControl {
 public:
  // Set once a cancel request arrived; never cleared. Read without a lock.
  std::atomic<bool> cancelled{false};

  // Stores the job's current child. A child already held is released: its
  // pipes are closed and it is reaped in the background, not killed.
  void set_child(proc_util::Child child);
  // Removes the child from the slot and returns it (nothing when empty).
  std::optional<proc_util::Child> take_child();
  // Sets the flag, then kills the held child, if any (which stays held).
  void cancel();

 private:
  std::mutex mutex_;
  std::optional<proc_util::Child> child_;
};

// Job identifier -> control of the running job, behind one lock.
class JobRegistry {
 public:
  // A fresh control stored under `id` (an older entry is replaced, not
  // cancelled; whoever holds it keeps it).
  std::shared_ptr<JobControl> register_job(const std::string& id);
  // Cancels the job registered under `id`; false when there is none. The
  // entry stays until the job's thread removes it.
  bool cancel_job(const std::string& id);
  // Removes whatever entry is stored under `id`.
  void remove_job(const std::string& id);
  bool contains(const std::string& id);
  std::size_t size();
  // Registered jobs plus removed ones whose control is still held: a job
  // removes its entry before it sends its closing event.
  std::size_t unfinished();

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<JobControl>> jobs_;
  std::vector<std::weak_ptr<JobControl>> leaving_;
};

}  // namespace state
