// A pool of threads that grows on demand and shrinks when idle: each task
// runs at once on an idle thread or on a new one, so a task that blocks for
// minutes never delays another. Threads idle for longer than the linger time
// end. The pool holds at most a given number of threads; a task that can get
// none (the bound is reached, or the system refuses a new thread) is not
// taken at all, so its caller still owns everything it refers to. Destroying
// the pool waits for the tasks under way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace orvane {

class TaskPool {
 public:
  explicit TaskPool(std::chrono::milliseconds linger = std::chrono::seconds(30),
                    std::size_t maxThreads = kDefaultMaxThreads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs task on a thread of the pool. False, with task dropped unrun, when
  // no thread can be had.
  [[nodiscard]] bool submit(std::function<void()> task);

  static constexpr std::size_t kDefaultMaxThreads = 1024;

 private:
  void workerLoop();

  const std::chrono::milliseconds linger_;
  const std::size_t maxThreads_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable exited_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
  bool stopping_ = false;
};

}  // namespace orvane
