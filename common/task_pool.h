// A pool of threads that grows on demand and shrinks when idle: each task
// runs at once on an idle thread or on a new one, so a task that blocks for
// minutes never delays another. Threads idle for longer than the linger time
// end. Destroying the pool waits for the tasks under way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace orvane {

class TaskPool {
 public:
  explicit TaskPool(std::chrono::milliseconds linger = std::chrono::seconds(30));
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void submit(std::function<void()> task);

 private:
  void workerLoop();

  const std::chrono::milliseconds linger_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable exited_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
  bool stopping_ = false;
};

}  // namespace orvane
