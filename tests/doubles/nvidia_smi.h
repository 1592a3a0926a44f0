// The GPU tool's double: "nvidia-smi --query-gpu=FIELDS --format=csv,..."
// prints one line per GPU from nvidia-smi.json beside the program, or from
// the values of an NVIDIA GB10 (memory shared with the CPU, so its memory
// figures read "[N/A]"). {"fail": true} in that file plays a machine whose
// driver does not answer.
#pragma once

#include <string>
#include <vector>

namespace orvane::doubles {

// args: what follows the program name. Writes to standard output, returns
// the exit status.
int runNvidiaSmi(const std::string& argv0, const std::vector<std::string>& args);

}  // namespace orvane::doubles
