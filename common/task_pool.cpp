#include "common/task_pool.h"

#include <thread>

namespace orvane {

TaskPool::TaskPool(std::chrono::milliseconds linger) : linger_(linger) {}

TaskPool::~TaskPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  work_.notify_all();
  exited_.wait(lock, [this] { return threads_ == 0; });
}

void TaskPool::submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size()) {
    work_.notify_one();
    return;
  }
  ++threads_;
  lock.unlock();
  // Detached: the pool counts its threads and waits for them when destroyed.
  std::thread([this] { workerLoop(); }).detach();
}

void TaskPool::workerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // release captures before taking the lock again
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woke =
        work_.wait_for(lock, linger_, [this] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woke) break;
  }
  --threads_;
  exited_.notify_all();
}

}  // namespace orvane
