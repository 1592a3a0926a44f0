// The request and response types that HTTP handlers see, independent of the
// server's implementation. A handler reads the request (its body
// incrementally), writes headers and body through a ResponseWriter and
// returns; the server frames the answer (Content-Length when it is short and
// complete, chunked otherwise), sends a Date and sniffs a missing
// Content-Type from the first bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/duration.h"
#include "common/error.h"

namespace orvane::http {

// Header fields in the order they were added; names compare without regard to
// ASCII case. Names and values live in one buffer, so that a message's
// headers cost one or two allocations, not two per field.
class Headers {
 public:
  std::string_view get(std::string_view name) const;  // first value, or ""
  bool has(std::string_view name) const;
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  std::size_t size() const { return slots_.size(); }

  // Calls f(name, value) for each field in order.
  template <class F>
  void forEach(F&& f) const {
    for (const Slot& s : slots_) f(nameOf(s), valueOf(s));
  }

 private:
  struct Slot {
    std::uint32_t offset;  // name, then value, in data_
    std::uint32_t nameLen;
    std::uint32_t valueLen;
  };
  std::string_view nameOf(const Slot& s) const { return {data_.data() + s.offset, s.nameLen}; }
  std::string_view valueOf(const Slot& s) const {
    return {data_.data() + s.offset + s.nameLen, s.valueLen};
  }
  const Slot* find(std::string_view name) const;

  std::string data_;
  std::vector<Slot> slots_;
};

// The error of a body refused for its size.
inline constexpr std::string_view kBodyTooLarge = "http: request body too large";

// Supplies the request body as it arrives; read returns 0 at its end.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual Expected<std::size_t> read(char* buf, std::size_t cap) = 0;

  // Whether readToPipe works for this body (the system allows it and the
  // body's bytes are the connection's own, not framed in chunks).
  virtual bool canReadToPipe() const { return false; }
  // Moves up to max bytes of the body into the pipe whose write end is
  // pipeFd, without copying them through this process where the system
  // allows it; 0 at the body's end. The pipe must be empty and hold max
  // bytes. Only when canReadToPipe().
  virtual Expected<std::size_t> readToPipe(int pipeFd, std::size_t max) {
    (void)pipeFd;
    (void)max;
    return Error("read to pipe: not supported");
  }
};

class Request {
 public:
  Request() = default;
  // Builds a request from a method and a request target ("/a/b?x=1");
  // fails on a malformed percent escape.
  static Expected<Request> make(std::string method, std::string_view target);

  std::string method;
  std::string rawPath;   // the path as sent, with its escapes
  std::string path;      // the path with escapes decoded
  std::string rawQuery;  // after "?", without it
  std::string host;
  std::string remoteAddr;
  int version = 11;  // 10 or 11
  Headers headers;

  const Context& context() const { return context_; }
  void setContext(Context c) { context_ = std::move(c); }

  // The value a route's "{name}" wildcard matched, decoded; "" if none.
  std::string_view pathValue(std::string_view name) const;
  // The first value of a query parameter, decoded ("+" is a blank); "" when
  // absent. Pairs with a malformed escape or a ";" are skipped.
  std::string queryValue(std::string_view name) const;
  void setPathValue(std::string name, std::string value);

  // Reads the next piece of the body into buf; 0 at its end.
  Expected<std::size_t> readBody(char* buf, std::size_t cap);
  // The body into a pipe, as BodySource::canReadToPipe and readToPipe say.
  bool bodyCanReadToPipe() const { return body_ && body_->canReadToPipe(); }
  Expected<std::size_t> readBodyToPipe(int pipeFd, std::size_t max) {
    if (!body_) return std::size_t{0};
    return body_->readToPipe(pipeFd, max);
  }
  // Reads the whole body, failing with kBodyTooLarge on the read that passes
  // limit bytes.
  Expected<std::string> readAllBody(std::size_t limit = static_cast<std::size_t>(-1));
  void setBody(std::shared_ptr<BodySource> body) { body_ = std::move(body); }

  // Replaces the server's read and write limits for this request, from now
  // on: the rest of the body and the whole answer must each go through
  // within total, and neither may stall for idle without a byte moving.
  // False when the server cannot change them (an inline answer).
  bool setTimeouts(Duration total, Duration idle) {
    if (!timeouts_) return false;
    timeouts_(total, idle);
    return true;
  }
  void setTimeoutsHook(std::function<void(Duration, Duration)> hook) {
    timeouts_ = std::move(hook);
  }

  // Lets a router remember, between servesInline and serveHTTP, which route
  // it matched: the router, then its own note.
  std::pair<const void*, const void*> routeHint{nullptr, nullptr};

 private:
  Context context_;
  std::vector<std::pair<std::string, std::string>> pathValues_;
  std::shared_ptr<BodySource> body_;
  std::function<void(Duration, Duration)> timeouts_;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The header fields to send; changes after the status is sent are ignored.
  virtual Headers& header() = 0;
  // Sends the status; only the first call counts. Writing without it sends 200.
  virtual void writeHeader(int status) = 0;
  // Appends to the body. False once the connection has failed (a write past
  // the write limit, or a client that went away).
  virtual bool write(std::string_view data) = 0;
  // For data that outlives the response (compiled-in files): may be sent
  // without a copy.
  virtual bool writeStatic(std::string_view data) { return write(data); }
  // Puts the status, the headers and everything written so far on the wire.
  // Returns false when this writer cannot stream (see canFlush) or failed.
  virtual bool flush() = 0;
  virtual bool canFlush() const = 0;
  // Gives the answer up: nothing more is sent, not even the end of a body
  // sent in chunks, and the connection is closed, so that the client sees a
  // broken answer instead of a complete one (a relayed answer whose source
  // broke mid-way).
  virtual void abort() = 0;
};

// The application side of the server.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void serveHTTP(ResponseWriter& w, Request& r) = 0;
  // True when serving r neither blocks nor reads the body, so the server may
  // run it on its I/O thread instead of a task of its own. May note in r what
  // it learned (see Request::routeHint).
  virtual bool servesInline(Request& r) const {
    (void)r;
    return false;
  }
};

// An answer in plain text: "text/plain; charset=utf-8", "nosniff", the status
// and the message followed by a line feed.
void plainError(ResponseWriter& w, std::string_view message, int status);

// The reason phrase of a status code ("Not Found"), or "" if unknown.
std::string_view statusText(int status);

// Decodes %XX escapes; fails on a malformed one.
Expected<std::string> unescapePath(std::string_view s);

}  // namespace orvane::http
