// How a server double runs as a process: SIGINT and SIGTERM stop it
// gracefully (also as process 1 of a container, where their default action
// would be ignored), and it ends without destructors, since handler tasks
// may still run.
#pragma once

#include <signal.h>

#include <string>

#include "common/http/server.h"

namespace orvane::doubles {

// Blocks SIGINT and SIGTERM for every thread to come and ignores SIGPIPE.
// Call first, before any thread exists.
sigset_t takeStopSignals();

// Serves on a listening server until one of the signals, after writing
// announce as one line on standard error; exits the process (0, or 1 when
// serving fails).
[[noreturn]] void serveUntilStopped(http::Server& server, const sigset_t& signals,
                                    const std::string& announce);

}  // namespace orvane::doubles
