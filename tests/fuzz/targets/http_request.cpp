// The HTTP server's reading of requests, through its real sessions: a
// server on a loopback port (one I/O thread and its tasks, as the programs
// run it) and a client that sends the input's bytes (expanded, support.h,
// up to 4 MiB) on one connection, closes its sending side and reads until
// the server closes. Whatever the bytes (start lines, headers, chunked and
// fixed-length bodies, pipelined requests):
// - the server answers or closes: the connection ends without any time
//   limit of the server's running out (they are far beyond the client's
//   patience, which is what the run reports);
// - what it sends is whole, well-framed answers: one per request its
//   handler served, in order, and at most one of its own (400, 431, 501,
//   503) last (the answers are read as they come, so a long pipeline's never
//   pile up in the client);
// - it never holds more than its buffer bounds: while the connection lasts,
//   what the allocator holds grows by at most kMaxHeld (checked in the
//   sanitizer builds, where the allocator can tell).
// The handler reads the body, or leaves it to the server, streams or
// answers inline, depending on the path's first letter.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "common/fd.h"
#include "common/http/server.h"
#include "common/strings.h"
#include "tests/fuzz/support.h"

using namespace orvane;

namespace {

// A connection's read buffer is 1 MiB + 64 KiB, what its header's fields take
// in the parser 2 MiB, and the request's copy of them under 1.5 MiB.
constexpr std::size_t kMaxHeld = 6u << 20;
constexpr auto kPatience = std::chrono::seconds(20);

class App final : public http::Handler {
 public:
  void serveHTTP(http::ResponseWriter& w, http::Request& r) override {
    {
      std::lock_guard lock(mu_);
      unanswered_.push_back(r.method == "HEAD");
    }
    const std::string_view p = r.path;
    if (p.starts_with("/r")) {  // reads the body
      char buf[16384];
      std::size_t total = 0;
      for (;;) {
        auto n = r.readBody(buf, sizeof buf);
        if (!n) return http::plainError(w, n.error().message(), 400);
        if (*n == 0) break;
        total += *n;
      }
      w.write("read " + std::to_string(total));
    } else if (p.starts_with("/s")) {  // streams
      w.write("first");
      w.flush();
      w.write(std::string(5000, 'b'));
    } else if (p.starts_with("/e")) {
      http::plainError(w, "absent", 404);
    } else {  // leaves the body to the server
      w.write(p.starts_with("/i") ? "inline" : "ok");
    }
  }
  bool servesInline(http::Request& r) const override { return r.path.starts_with("/i"); }

  // The oldest request served whose answer has not been read yet: whether it
  // was a HEAD (its answer has no body); nothing when none is left.
  std::optional<bool> oldestServed() {
    std::lock_guard lock(mu_);
    if (unanswered_.empty()) return std::nullopt;
    return unanswered_.front();
  }
  void answered() {
    std::lock_guard lock(mu_);
    unanswered_.pop_front();
  }
  std::size_t unanswered() {
    std::lock_guard lock(mu_);
    return unanswered_.size();
  }
  void reset() {
    std::lock_guard lock(mu_);
    unanswered_.clear();
  }

 private:
  std::mutex mu_;
  std::deque<bool> unanswered_;
};

http::ServerOptions serverOptions() {
  http::ServerOptions o;
  o.address = "127.0.0.1:0";
  o.readTimeout = o.writeTimeout = o.idleTimeout = std::chrono::minutes(5);
  o.ioThreads = 1;
  o.maxTasks = 4;
  return o;
}

struct Running {
  App app;
  http::Server server{serverOptions(), app};
  Running() {
    if (!server.listen()) fuzz::fail("the server listens");
    std::thread([this] { (void)server.serve(); }).detach();
  }
};

// Reads the answers as they arrive, checking their framing, and drops
// them, so that a long pipeline's answers never pile up.
class AnswerReader {
 public:
  explicit AnswerReader(App& app) : app_(app) {}

  // Takes the whole answers at the front of buf; ended: the connection is
  // over, so an answer without length takes the rest.
  void read(std::string& buf, bool ended) {
    std::size_t used = 0;
    while (used < buf.size()) {
      const auto n = one(std::string_view(buf).substr(used), ended);
      if (n == 0) break;
      used += n;
    }
    buf.erase(0, used);
  }

  // At the end of the connection; reset: it was reset, so the last answer
  // may be cut.
  void finish(std::string& buf, bool reset) {
    read(buf, true);
    fuzz::check(buf.empty() || reset, "the answers are whole", buf);
    fuzz::check(reset || app_.unanswered() == 0, "every request served is answered");
  }

 private:
  // The length of the whole answer at the front of s; 0 when it is not
  // whole yet.
  std::size_t one(std::string_view s, bool ended) {
    fuzz::check(!lastGone_, "nothing follows an answer that ends with the connection", s);
    const auto end = s.find("\r\n\r\n");
    if (end == std::string_view::npos) return 0;
    const std::string_view head = s.substr(0, end + 2);
    std::size_t length = end + 4;
    int status = 0;
    fuzz::check(head.starts_with("HTTP/1.1 ") && head.size() > 12, "an answer starts HTTP/1.1",
                head);
    for (char c : head.substr(9, 3)) {
      fuzz::check(c >= '0' && c <= '9', "an answer has a status", head);
      status = status * 10 + (c - '0');
    }
    if (status >= 100 && status < 200) return length;  // 100 Continue
    const std::string lower = text::toLowerAscii(head);
    std::optional<std::size_t> body;  // nothing: to the end of the connection
    bool chunked = false;
    if (lower.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
      chunked = true;
    } else if (const auto at = lower.find("\r\ncontent-length: "); at != std::string::npos) {
      std::size_t n = 0;
      for (std::size_t i = at + 18; i < lower.size() && lower[i] >= '0' && lower[i] <= '9'; ++i)
        n = n * 10 + static_cast<std::size_t>(lower[i] - '0');
      body = n;
    }
    // Whose answer: the oldest request served not yet answered, else the
    // server's own.
    const std::optional<bool> served = app_.oldestServed();
    const bool noBody = status == 204 || status == 304 || served.value_or(false);
    if (noBody) {
      // The head is all of it.
    } else if (chunked) {
      std::string_view rest = s.substr(length);
      for (;;) {
        const auto eol = rest.find("\r\n");
        if (eol == std::string_view::npos) return 0;
        std::size_t size = 0;
        for (char c : rest.substr(0, eol)) {
          const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
          fuzz::check(d >= 0, "a chunk's size is hexadecimal", head);
          size = size * 16 + static_cast<std::size_t>(d);
        }
        if (rest.size() < eol + 2 + size + 2) return 0;
        fuzz::check(rest.substr(eol + 2 + size, 2) == "\r\n", "a chunk ends with CRLF", head);
        length += eol + 2 + size + 2;
        rest.remove_prefix(eol + 2 + size + 2);
        if (size == 0) break;
      }
    } else if (body) {
      if (s.size() < length + *body) return 0;
      length += *body;
    } else {
      fuzz::check(lower.find("\r\nconnection: close\r\n") != std::string::npos,
                  "an answer without length closes the connection", head);
      if (!ended) return 0;
      length = s.size();
      lastGone_ = true;
    }
    if (served) {
      app_.answered();
    } else {
      fuzz::check(!ownSeen_, "at most one answer of the server's own", head);
      ownSeen_ = true;
    }
    return length;
  }

  App& app_;
  bool lastGone_ = false;
  bool ownSeen_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Running* running = new Running;  // serves for the whole run
  running->app.reset();
  AnswerReader answers(running->app);
  const auto baseline = fuzz::heldBytes();

  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(running->server.port()));
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    fuzz::fail("the client connects");
  }
  ::fcntl(fd.get(), F_SETFL, O_NONBLOCK);

  fuzz::Expanded stream(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string_view pending = stream.next();
  bool sending = true;
  if (pending.empty()) {
    ::shutdown(fd.get(), SHUT_WR);
    sending = false;
  }
  std::string received;
  bool reset = false;
  std::size_t peak = 0;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    pollfd p{fd.get(), static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      fuzz::fail("the server answers or closes", received);
    }
    if (sending && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd.get(), pending.data(), pending.size(), MSG_NOSIGNAL);
      if (n > 0) {
        pending.remove_prefix(static_cast<std::size_t>(n));
        if (pending.empty()) pending = stream.next();
        if (pending.empty()) {
          ::shutdown(fd.get(), SHUT_WR);
          sending = false;
        }
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        sending = false;  // the server closed: what it answered is still to read
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n == 0) break;
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        reset = true;
        break;
      }
      if (n > 0) {
        received.append(buf, static_cast<std::size_t>(n));
        answers.read(received, false);
      }
    }
    if (baseline) peak = std::max(peak, *fuzz::heldBytes());
  }
  if (baseline && peak > *baseline) {
    fuzz::check(peak - *baseline <= kMaxHeld, "a connection holds at most its buffer bounds",
                std::to_string(peak - *baseline) + " bytes held");
  }
  answers.finish(received, reset);
  return 0;
}
