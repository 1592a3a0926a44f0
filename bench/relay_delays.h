// The delay a relay of the manager adds to each piece of a stream: the same
// stream is timed straight from its source and through the manager, in
// rounds taken in turn (the machine is shared and noisy), and the medians of
// the rounds' figures are printed with the difference.
#pragma once

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace orvane::bench {

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// measure(throughManager) gives one delay in microseconds per piece. title
// heads the table ("token delay, 3000 tokens a round").
inline void reportRelayDelays(const std::string& title, int rounds,
                              const std::function<std::vector<double>(bool)>& measure) {
  measure(false);  // warm up both paths
  measure(true);
  std::vector<double> dMed, dP99, rMed, rP99, addMed, addP99;
  for (int round = 0; round < rounds; ++round) {
    const auto direct = measure(false);
    const auto relayed = measure(true);
    dMed.push_back(percentile(direct, 0.5));
    dP99.push_back(percentile(direct, 0.99));
    rMed.push_back(percentile(relayed, 0.5));
    rP99.push_back(percentile(relayed, 0.99));
    addMed.push_back(rMed.back() - dMed.back());
    addP99.push_back(rP99.back() - dP99.back());
  }
  const std::string head = title + ", median of " + std::to_string(rounds) + " rounds (us)";
  std::printf("%-60s  median     p99\n", head.c_str());
  auto row = [](const char* name, const std::vector<double>& med, const std::vector<double>& p99) {
    std::printf("  %-58s %7.1f %7.1f\n", name, percentile(med, 0.5), percentile(p99, 0.5));
  };
  row("straight from the server", dMed, dP99);
  row("through the manager", rMed, rP99);
  row("added by the manager", addMed, addP99);
  std::printf("  (added p99 of each round:");
  for (double v : addP99) std::printf(" %.0f", v);
  std::printf(")\n");
}

}  // namespace orvane::bench
