#include "common/task_pool.h"

#include <system_error>
#include <thread>

namespace orvane {

TaskPool::TaskPool(std::chrono::milliseconds linger, std::size_t maxThreads)
    : linger_(linger), maxThreads_(maxThreads) {}

TaskPool::~TaskPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  work_.notify_all();
  exited_.wait(lock, [this] { return threads_ == 0; });
}

bool TaskPool::submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (idle_ > queue_.size()) {  // an idle thread is free to take it
    queue_.push_back(std::move(task));
    work_.notify_one();
    return true;
  }
  if (threads_ >= maxThreads_) return false;
  ++threads_;
  lock.unlock();
  try {
    // The new thread starts with this task. Detached: the pool counts its
    // threads and waits for them when destroyed.
    std::thread([this, first = std::move(task)]() mutable {
      first();
      first = nullptr;  // release its captures before idling
      workerLoop();
    }).detach();
  } catch (const std::system_error&) {
    // The task went with the thread that could not be: dropped, never run.
    lock.lock();
    --threads_;
    exited_.notify_all();
    return false;
  }
  return true;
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
