// Runs a handful of independent tasks side by side and waits for all of
// them: one thread each, joined before returning.
#pragma once

#include <functional>
#include <thread>
#include <vector>

namespace orvane {

inline void runParallel(const std::vector<std::function<void()>>& tasks) {
  std::vector<std::jthread> threads;
  threads.reserve(tasks.size());
  for (const auto& task : tasks) threads.emplace_back(task);
}

}  // namespace orvane
