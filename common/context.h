// Cancellation contexts: a request, a command or an outgoing exchange carries
// one, and whoever waits on its behalf stops when it is cancelled or its
// deadline passes. Contexts form a tree: cancelling one cancels everything
// derived from it. Deadlines are checked by the waiters (who bound their
// waits with deadline()); explicit cancellation also runs the callbacks
// registered with onCancel, so a blocked waiter can be woken. A context may
// also carry values (who a request acts for), which every context derived
// from it carries too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/duration.h"

namespace orvane {

namespace detail {
struct ContextState;
struct ContextCallback;
// One value of a context, in front of those it inherited.
struct ContextValue {
  const void* key;
  std::shared_ptr<const void> value;
  std::shared_ptr<const ContextValue> next;
};
}  // namespace detail

// Names one kind of value a context may carry: a key is a variable of its
// own (usually a constant of the module that owns the value), compared by
// address.
template <class T>
struct ContextKey {};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  Context();

  // True once cancelled or past the deadline.
  bool done() const;
  // "context canceled" or "context deadline exceeded" once done.
  std::optional<std::string> err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> deadline() const;

  // Runs f once, on the cancelling thread, when the context is cancelled
  // (at once, on this thread, if it already is). Destroying the registration
  // withdraws f and waits for a run of f already under way; f must not
  // destroy its own registration.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    std::shared_ptr<detail::ContextState> state_;
    std::shared_ptr<detail::ContextCallback> callback_;
  };
  [[nodiscard]] Registration onCancel(std::function<void()> f) const;

  // This context (same cancellation and deadline) also carrying value under
  // key; it hides an earlier value of the same key.
  template <class T>
  Context withValue(const ContextKey<T>& key, T value) const {
    Context c = *this;
    c.values_ = std::make_shared<const detail::ContextValue>(
        detail::ContextValue{&key, std::make_shared<const T>(std::move(value)), values_});
    return c;
  }
  // The value carried under key, or null.
  template <class T>
  const T* value(const ContextKey<T>& key) const {
    for (const detail::ContextValue* v = values_.get(); v != nullptr; v = v->next.get()) {
      if (v->key == &key) return static_cast<const T*>(v->value.get());
    }
    return nullptr;
  }

 private:
  friend class CancelSource;
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
  std::shared_ptr<const detail::ContextValue> values_;
};

// from + d, held within the clock's range: a huge time limit means no limit
// in practice, never an overflow into the past (nor a negative one into the
// far future).
Context::Clock::time_point deadlineAfter(Duration d,
                                         Context::Clock::time_point from = Context::Clock::now());

// Owns a context derived from a parent (whose values it carries),
// optionally with a time limit, and cancels it when asked or when destroyed.
class CancelSource {
 public:
  explicit CancelSource(const Context& parent = Context());
  CancelSource(const Context& parent, Duration timeout);
  ~CancelSource();
  CancelSource(const CancelSource&) = delete;
  CancelSource& operator=(const CancelSource&) = delete;

  const Context& context() const { return context_; }
  void cancel();

 private:
  Context context_;
  Context::Registration parentLink_;
};

}  // namespace orvane
