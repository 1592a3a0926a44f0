// The process logger: one line per call on standard error, each beginning
// with the local date and time ("2026/12/15 02:10:37 ") and ending with one
// line feed. Lines from concurrent callers never interleave.
#pragma once

#include <string_view>

namespace orvane::log {

// Writes the message as one line (a trailing line feed is not doubled).
void line(std::string_view message);

// Redirects the logger to another descriptor (tests); returns the old one.
int redirect(int fd);

}  // namespace orvane::log
