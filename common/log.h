// The process logger: one line per call on standard error, each beginning
// with the local date and time ("2026/12/15 02:10:37 ") and ending with one
// line feed. Lines from concurrent callers never interleave.
//
// A thread that serves many short requests in one pass of an event loop may
// gather its lines and write them together at the end of the pass
// (Gathering); other threads write each line at once.
#pragma once

#include <functional>
#include <string_view>

namespace orvane::log {

// Writes the message as one line (a trailing line feed is not doubled).
void line(std::string_view message);

// Redirects the logger to another descriptor (tests); returns the old one.
int redirect(int fd);

// While alive on a thread, that thread's lines are kept in a buffer; the
// first line kept calls schedule, which must arrange for flush() to run on
// this thread soon (at the end of the current event-loop pass). Destroying
// it flushes.
class Gathering {
 public:
  explicit Gathering(std::function<void()> schedule);
  ~Gathering();
  Gathering(const Gathering&) = delete;
  Gathering& operator=(const Gathering&) = delete;

  // Writes the lines kept so far, in one write.
  static void flush();
};

}  // namespace orvane::log
