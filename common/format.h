// printf-style formatting of the system's message texts: "%s" (text), "%d"
// (integer) and "%v" (any value's ordinary text form) each take the next
// argument, "%%" is a percent sign. Durations print in the compact form and
// errors as their message.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/duration.h"
#include "common/error.h"

namespace orvane {

namespace detail {
inline std::string toText(std::string_view s) {
  return std::string(s);
}
inline std::string toText(const std::string& s) {
  return s;
}
inline std::string toText(const char* s) {
  return s;
}
inline std::string toText(bool b) {
  return b ? "true" : "false";
}
inline std::string toText(const Error& e) {
  return e.message();
}
inline std::string toText(Duration d) {
  return formatDuration(d);
}
std::string toText(double d);
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) std::string toText(T v) {
  return std::to_string(v);
}
std::string formatList(std::string_view fmt, std::initializer_list<std::string> args);
}  // namespace detail

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  return detail::formatList(fmt, {detail::toText(args)...});
}

}  // namespace orvane
