// Cuts a byte stream into lines as it arrives: a line ends at a line feed, a
// carriage return right before it is dropped, and a last line without a line
// feed is still a line. A line must fit in kMaxLine bytes together with its
// line feed; a longer one is passed on cut to that size and the rest of it,
// up to its line feed, is dropped, so that the stream keeps draining.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace orvane::installer {

class LineSplitter {
 public:
  static constexpr std::size_t kMaxLine = 1024 * 1024;

  explicit LineSplitter(std::function<void(std::string_view)> onLine)
      : onLine_(std::move(onLine)) {}

  void feed(std::string_view data);
  // The end of the stream: passes a last unterminated line.
  void finish();

 private:
  void emit(std::string_view line);

  std::function<void(std::string_view)> onLine_;
  std::string buf_;
  bool dropping_ = false;  // inside the rest of an over-long line
};

}  // namespace orvane::installer
