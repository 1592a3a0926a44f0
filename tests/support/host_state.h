// What no test may change on the machine that runs it, as text to compare
// before and after: the installed packages, the accounts and groups, the
// containers of the host's own engine (if one answers on the default
// socket), the docker service's state and the web terminal's log file.
#pragma once

#include <map>
#include <string>

namespace orvane::testing {

// Section name -> what the host shows.
std::map<std::string, std::string> hostState();

}  // namespace orvane::testing
