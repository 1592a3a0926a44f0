// Errors as values: a failure carries one French message, and each layer that
// passes it up may prefix its own context ("contexte: cause"). Exceptions are
// reserved for programming faults; everything a caller is expected to handle
// travels as an Expected.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace orvane {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

  // "context: message", the wrapping form used on the way up.
  Error wrap(std::string_view context) const {
    std::string m;
    m.reserve(context.size() + 2 + message_.size());
    m.append(context).append(": ").append(message_);
    return Error(std::move(m));
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
};

// Either a value or an Error. Access to the wrong alternative is a bug and
// throws std::bad_variant_access.
template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Expected(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Expected<void> {
 public:
  Expected() = default;
  Expected(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

 private:
  Error error_{""};
  bool failed_ = false;
};

using Status = Expected<void>;

// The system's text for an errno value in lower case, as error messages print
// it ("no such file or directory").
std::string errnoText(int err);

}  // namespace orvane
