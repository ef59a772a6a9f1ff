/*
 * Carries a cancel request from one thread to the job running on another, through a control that
 * both share. The registry finds the control by identifier; the control holds the flag and the
 * child process. The registry's lock is released before a control's lock is taken, so the two are
 * not nested.
 */
#include "state/jobs.h"

namespace state {

void JobControl::set_child(proc_util::Child child) {
  std::optional<proc_util::Child> old;
  {
    std::lock_guard<std::mutex> l(mutex_);
    if (child_) old.emplace(std::move(*child_));
    child_.emplace(std::move(child));
  }
  // `old` is destroyed here, outside the lock: pipes closed, reaped later.
}

std::optional<proc_util::Child> JobControl::take_child() {
  std::lock_guard<std::mutex> l(mutex_);
  std::optional<proc_util::Child> out;
  if (child_) out.emplace(std::move(*child_));
  // A moved-from optional still counts as filled; without the reset, `cancel` would call `kill` on
  // an emptied child.
  child_.reset();
  return out;
}

void JobControl::cancel() {
  // The flag is set before the lock is taken. A child stored after this call is not killed by it,
  // so the job must read `cancelled` after `set_child`.
  cancelled.store(true);
  std::lock_guard<std::mutex> l(mutex_);
  if (child_) child_->kill();
}

std::shared_ptr<JobControl> JobRegistry::register_job(const std::string& id) {
  auto control = std::make_shared<JobControl>();
  std::lock_guard<std::mutex> l(mutex_);
  auto& slot = jobs_[id];
  // The replaced control is kept as a weak pointer, so `unfinished` counts it until its last
  // holder lets go.
  if (slot) leaving_.push_back(slot);
  slot = control;
  return control;
}

bool JobRegistry::cancel_job(const std::string& id) {
  std::shared_ptr<JobControl> control;
  {
    std::lock_guard<std::mutex> l(mutex_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return false;
    control = it->second;
  }
  control->cancel();
  return true;
}

void JobRegistry::remove_job(const std::string& id) {
  std::lock_guard<std::mutex> l(mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  leaving_.push_back(it->second);
  jobs_.erase(it);
}

bool JobRegistry::contains(const std::string& id) {
  std::lock_guard<std::mutex> l(mutex_);
  return jobs_.contains(id);
}

std::size_t JobRegistry::size() {
  std::lock_guard<std::mutex> l(mutex_);
  return jobs_.size();
}

std::size_t JobRegistry::unfinished() {
  std::lock_guard<std::mutex> l(mutex_);
  // Expired entries are dropped only here.
  std::erase_if(leaving_, [](const std::weak_ptr<JobControl>& w) { return w.expired(); });
  return jobs_.size() + leaving_.size();
}

}  // namespace state
