// What the machine's process table shows: every process's command line, as
// ps prints them (arguments joined by blanks).
#pragma once

#include <set>
#include <string>

namespace orvane::testing {

std::set<std::string> commandLines();

}  // namespace orvane::testing
