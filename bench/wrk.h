// Throughput as wrk measures it, for the benchmarks that compare two routes
// of one manager.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace orvane::bench {

// Requests per second that wrk reports for args, or a negative number when
// it failed or an answer was not 2xx (its output then goes to stderr).
inline double wrk(const std::string& args) {
  const std::string command = "wrk " + args + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return -1;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe.get()) != nullptr) out += buf;
  const auto at = out.find("Requests/sec:");
  if (at == std::string::npos || out.find("Non-2xx") != std::string::npos) {
    std::fprintf(stderr, "wrk %s:\n%s\n", args.c_str(), out.c_str());
    return -1;
  }
  return std::strtod(out.c_str() + at + 13, nullptr);
}

}  // namespace orvane::bench
