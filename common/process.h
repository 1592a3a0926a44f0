// Runs a child process to completion: the program is started without copying
// the caller's memory (posix_spawn), as the leader of a process group of its
// own, with a given environment, optional standard-input text, and both
// outputs captured completely. Nothing starts once the deadline has passed
// or the context is cancelled, nor when a text holds a NUL byte (the program
// would see less than was passed). At the deadline or on cancellation, the
// whole group is killed and the call returns at once, even if a background
// grandchild still holds the output pipes; a leader that had ended by itself
// keeps its exit status. The child is always reaped; no descriptor of the
// caller leaks into it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"

namespace orvane::process {

struct Spec {
  std::string program;               // a path, or a name looked up in the PATH of env
  std::vector<std::string> args;     // after the program name
  std::vector<std::string> env;      // "NAME=value", exactly these
  std::optional<std::string> input;  // standard input; none: an empty input
};

struct Outcome {
  bool started = false;
  bool exited = false;  // ended by itself (status below)
  int status = -1;      // exit status when exited
  bool killed = false;  // the group was killed at the deadline or on cancellation
  int signal = 0;       // the signal that ended it, when it did not exit
  std::string stdoutText;
  std::string stderrText;
  std::string error;  // why it could not start
};

Outcome run(const Spec& spec, const Context& ctx,
            std::optional<std::chrono::steady_clock::time_point> deadline);

// Resolves a program name as a shell would, in the PATH given by env (or the
// path itself when it holds a "/"). Empty when not found.
std::string lookPath(const std::string& name, const std::vector<std::string>& env);

// Kills the process group of every command still running and lets no other
// start: for the end of the process, so that no command outlives it. A
// command that left its group (setsid) is beyond reach.
void stopAll();

// When this process is process 1 of its namespace (as in a container), the
// orphans of its commands become its children: reap them as they end, without
// touching children that run() waits for. Does nothing otherwise. Call once,
// before starting threads, with SIGCHLD not yet unblocked anywhere.
void reapOrphansIfInit();

}  // namespace orvane::process
