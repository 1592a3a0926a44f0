#include "tests/support/process_table.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace orvane::testing {

std::set<std::string> commandLines() {
  std::set<std::string> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // A process may end between the listing and the read: the stream's own
    // copy gives an empty line then, where an iterator over its buffer
    // would throw.
    std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline");
    std::ostringstream text;
    text << in.rdbuf();
    std::string line = text.str();
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (!line.empty()) out.insert(line);
  }
  ::closedir(d);
  return out;
}

}  // namespace orvane::testing
