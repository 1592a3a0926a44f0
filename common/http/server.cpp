// The only translation unit of the project that includes Asio and Beast.
//
// Each I/O loop runs an io_context on a thread of its own; a connection lives
// on one loop for its whole life, so its coroutine and its close monitor never
// run concurrently. A request whose handler cannot be served inline is handed
// to the task pool: the handler then reads the body and writes the answer
// with blocking calls on the socket, while the connection's coroutine waits
// and watches the socket for the client going away (once the body is read;
// before, the task may be reading it, and the sweep looks instead). Only one
// side reads or writes the socket at a time: the coroutine does not until the
// task has signalled its end; watching only asks the system whether the peer
// has closed.
//
// Time limits are not armed per operation: each connection carries the
// deadline of what it is waiting for, and each loop sweeps its connections a
// few times a second, closing those past their deadline. That keeps timer
// bookkeeping (and its system calls) off the path of every request.
#include "common/http/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/http/response.h"
#include "common/http/socket_io.h"
#include "common/log.h"
#include "common/task_pool.h"

namespace orvane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// A connection's read buffer never holds more: a header fits (the parser
// refuses a larger one), and so does any line of a chunked body; a chunk line
// that does not (an endless extension) ends the connection.
constexpr std::size_t kMaxBuffered = kMaxHeaderBytes + 64 * 1024;
// Unread request bodies up to this size are discarded so that the connection
// can carry the next request; a larger rest closes it.
constexpr std::size_t kMaxDrain = 256 * 1024;
constexpr auto kNever = Clock::time_point::max();

// What a request's header fields may take in memory, beyond their 1 MiB of
// text: the parser stores each field apart, so that a header of many tiny
// fields would otherwise take many times its size.
constexpr std::size_t kHeaderMemory = 2 << 20;

// Hands the parser's header storage out of a budget of bytes; past it,
// allocating throws, which feed() turns into a refusal (431).
struct HeaderBudget {
  std::size_t left = kHeaderMemory;
};
template <class T>
struct BudgetAllocator {
  using value_type = T;
  HeaderBudget* budget;
  explicit BudgetAllocator(HeaderBudget* b) : budget(b) {}
  template <class U>
  BudgetAllocator(const BudgetAllocator<U>& o) : budget(o.budget) {}
  T* allocate(std::size_t n) {
    if (n > budget->left / sizeof(T)) throw std::length_error("request header too large");
    budget->left -= n * sizeof(T);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    budget->left += n * sizeof(T);
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const BudgetAllocator<U>& o) const {
    return budget == o.budget;
  }
};

using Parser = bhttp::request_parser<bhttp::buffer_body, BudgetAllocator<char>>;
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// The limits of one request served by a task. A handler may replace them
// (Request::setTimeouts); idle, when set, also bounds every wait for a byte.
struct Limits {
  Clock::time_point readDeadline;
  Clock::time_point writeDeadline;
  Duration idle = Duration::zero();
};

using sockio::waitEnd;

// Room for up to want more bytes in a bounded buffer; empty when it is full.
beast::flat_buffer::mutable_buffers_type roomIn(beast::flat_buffer& buffer, std::size_t want) {
  return buffer.prepare(std::min(want, buffer.max_size() - buffer.size()));
}

// Feeds the buffered bytes to the parser. Beast's header storage throws on a
// field it cannot hold (a name or value of 64 KiB or more), the allocator on
// exhaustion: either way the request cannot be taken, and false says so.
bool feed(Parser& parser, beast::flat_buffer& buffer, beast::error_code& ec) {
  try {
    buffer.consume(parser.put(buffer.data(), ec));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

using sockio::sendAll;

// Collects an inline answer for one asynchronous write.
class InlineSink final : public ResponseSink {
 public:
  explicit InlineSink(const std::atomic<bool>& closing) : closing_(closing) {}
  bool send(std::span<const std::string_view> pieces) override {
    for (std::string_view p : pieces) {
      if (count_ == buffers_.size()) return false;
      buffers_[count_++] = asio::const_buffer(p.data(), p.size());
    }
    return true;
  }
  bool streams() const override { return false; }
  bool serverClosing() const override { return closing_.load(); }
  std::span<const asio::const_buffer> buffers() const { return {buffers_.data(), count_}; }

 private:
  const std::atomic<bool>& closing_;
  std::array<asio::const_buffer, 8> buffers_;
  std::size_t count_ = 0;
};

// Sends a task's answer straight on the socket.
class SocketSink final : public ResponseSink {
 public:
  SocketSink(sockio::Native fd, const Limits& limits, CancelSource& cancel,
             const std::atomic<bool>& closing)
      : fd_(fd), limits_(limits), cancel_(cancel), closing_(closing) {}

  bool send(std::span<const std::string_view> pieces) override {
    if (sendAll(fd_, pieces, limits_.writeDeadline, limits_.idle)) return true;
    cancel_.cancel();  // the exchange is over: stop the work done for it
    return false;
  }
  bool streams() const override { return true; }
  bool serverClosing() const override { return closing_.load(); }

 private:
  const sockio::Native fd_;
  const Limits& limits_;
  CancelSource& cancel_;
  const std::atomic<bool>& closing_;
};

std::string formatRemote(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string s;
  if (addr.is_v6()) {
    s.append(1, '[').append(addr.to_string()).append(1, ']');
  } else {
    s = addr.to_string();
  }
  return s.append(1, ':').append(std::to_string(ep.port()));
}

bool isMalformed(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

}  // namespace

struct Loop;

struct Connection {
  Connection(tcp::socket s, Loop& l) : socket(std::move(s)), loop(l), buffer(kMaxBuffered) {}
  tcp::socket socket;
  Loop& loop;
  beast::flat_buffer buffer;
  std::string remote;
  // The fields below are touched only on the connection's loop thread.
  Clock::time_point deadline = kNever;  // the sweep closes the socket past it
  // No request in progress: waiting for one, or for the rest of its header.
  // Shutdown closes such a connection at once.
  bool idle = true;
  std::uint64_t generation = 0;  // current request, for stale monitor wake-ups
  bool handlerDone = true;
  bool clientGone = false;
  // Set while a handler runs before its body is read to the end: the task
  // may read the socket then, so instead of a wait on it, the sweep looks
  // for the client's departure, and cancels this.
  std::shared_ptr<CancelSource> sweepWatch;
};

// One I/O thread: its io_context and the connections it drives.
struct Loop {
  asio::io_context io{1};
  std::vector<Connection*> conns;  // touched only on this loop's thread
  std::thread thread;
};

struct Server::Impl {
  Impl(ServerOptions o, Handler& h)
      : options(std::move(o)), handler(h), pool(std::chrono::seconds(30), options.maxTasks) {
    const unsigned n = options.ioThreads ? options.ioThreads : 1;
    for (unsigned i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>());
    sweepEvery = std::min<Duration>(
        std::chrono::milliseconds(250),
        std::min({options.readTimeout, options.writeTimeout, options.idleTimeout}) / 10);
    if (sweepEvery < std::chrono::milliseconds(10)) sweepEvery = std::chrono::milliseconds(10);
  }
  ~Impl() { stopThreads(); }

  Status listen();
  Status serve();
  Status shutdown(Duration bound);
  void stopThreads();

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> sweep(Loop& loop);
  asio::awaitable<void> session(std::shared_ptr<Connection> c);
  asio::awaitable<void> serveConnection(std::shared_ptr<Connection> c);
  asio::awaitable<bool> drainBody(Connection& c, Parser& parser, Clock::time_point deadline);
  asio::awaitable<void> writeSimple(Connection& c, int status, std::string_view body = {});
  void serveSafely(Response& w, Request& r);
  void armMonitor(std::shared_ptr<Connection> c, std::shared_ptr<CancelSource> cancel,
                  std::uint64_t gen);
  void forget(std::shared_ptr<Connection> c);

  ServerOptions options;
  Handler& handler;
  Duration sweepEvery;
  std::vector<std::unique_ptr<Loop>> loops;
  std::optional<tcp::acceptor> acceptor;
  std::size_t nextLoop = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> conns;
  bool closing = false;
  std::optional<Error> fatal;
  std::atomic<bool> closingFlag{false};
  // Last, so that it is destroyed first: its tasks use everything above.
  TaskPool pool;
};

namespace {

// Gives a task the bytes of a request body, parsing them from the socket.
// A body of declared length may instead go straight from the socket into a
// pipe: what arrived with the header still passes through the parser, the
// rest bypasses it, counted here (raw_).
class SocketBody final : public BodySource {
 public:
  SocketBody(Parser& parser, beast::flat_buffer& buffer, sockio::Native fd, const Limits& limits,
             bool expectContinue, bool& continueSent, Response& w, std::function<void()> onEnd)
      : parser_(parser),
        buffer_(buffer),
        fd_(fd),
        limits_(limits),
        expectContinue_(expectContinue),
        continueSent_(continueSent),
        w_(w),
        onEnd_(std::move(onEnd)) {}

  // The whole body has been read.
  bool complete() const { return raw_ ? *raw_ == 0 : parser_.is_done(); }
  // Part of the body went around the parser: what is left of it cannot be
  // drained through the parser.
  bool bypassed() const { return raw_.has_value(); }

  Expected<std::size_t> read(char* out, std::size_t cap) override {
    if (complete() || cap == 0) return std::size_t{0};
    sendContinue();
    if (raw_) {
      return rawMove(cap, [&](std::size_t n) { return sockio::receive(fd_, out, n); });
    }
    auto& body = parser_.get().body();
    auto start = Clock::now();  // of the wait for the next byte
    for (;;) {
      body.data = out;
      body.size = cap;
      if (buffer_.size() > 0) {
        beast::error_code ec;
        const std::size_t before = buffer_.size();
        char* const front = static_cast<char*>(buffer_.data().data());
        if (!feed(parser_, buffer_, ec)) return Error("http: invalid request body");
        const std::size_t used = before - buffer_.size();
        // Once handed to the handler, body bytes (a password, say) are its
        // alone: none stays behind in the connection's buffer.
        std::memset(front, 0, used);
        const std::size_t got = cap - body.size;
        if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) {
          return Error("http: invalid request body: " + ec.message());
        }
        if (got > 0 || parser_.is_done()) {
          if (parser_.is_done()) ended();
          return got;
        }
        if (used > 0 && buffer_.size() > 0) continue;
      }
      const auto until = waitEnd(limits_.readDeadline, limits_.idle, start);
      if (Clock::now() >= until) return Error("i/o timeout");
      // Bytes are usually there already: wait only when they are not.
      auto space = roomIn(buffer_, std::clamp<std::size_t>(cap, 65536, 256 * 1024));
      if (space.size() == 0) return Error("http: chunk line too long");
      const auto got = sockio::receive(fd_, static_cast<char*>(space.data()), space.size());
      if (got.retry) {
        sockio::waitReadable(fd_, until);
        continue;
      }
      if (got.error != 0) return Error("read: " + sockio::errorText(got.error));
      const std::size_t n = got.bytes;
      if (n == 0) {
        beast::error_code ec;
        parser_.put_eof(ec);
        if (ec || !parser_.is_done()) return Error("unexpected EOF");
        ended();
        return std::size_t{0};
      }
      buffer_.commit(n);
      start = Clock::now();
    }
  }

  bool canReadToPipe() const override {
    return sockio::kCanSplice && parser_.content_length().has_value();
  }

  Expected<std::size_t> readToPipe(int pipeFd, std::size_t max) override {
    if (complete() || max == 0) return std::size_t{0};
    if (!raw_) {
      if (buffer_.size() > 0) {
        // Bytes that came with the header: parsed and copied, once.
        std::array<char, 16384> scratch;
        auto n = read(scratch.data(), std::min(max, scratch.size()));
        if (!n || *n == 0) return n;
        if (!sockio::writeToPipe(pipeFd, std::string_view(scratch.data(), *n)))
          return Error("write to pipe failed");
        return n;
      }
      raw_ = parser_.content_length_remaining().value_or(0);
    }
    sendContinue();
    return rawMove(max, [&](std::size_t n) { return sockio::receiveToPipe(fd_, pipeFd, n); });
  }

 private:
  // Sends "100 Continue" before the first read, when the client waits for it.
  void sendContinue() {
    if (!expectContinue_) return;
    expectContinue_ = false;
    if (!w_.headerWritten()) {
      const std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      continueSent_ = sendAll(fd_, std::span(&cont, 1), limits_.writeDeadline, limits_.idle);
    }
  }

  // Moves up to want of the bytes left (raw_) with move(n), waiting for
  // them within the limits.
  template <class Move>
  Expected<std::size_t> rawMove(std::size_t want, Move&& move) {
    if (*raw_ == 0) return std::size_t{0};
    const auto start = Clock::now();
    for (;;) {
      const auto until = waitEnd(limits_.readDeadline, limits_.idle, start);
      if (Clock::now() >= until) return Error("i/o timeout");
      const auto got = move(static_cast<std::size_t>(std::min<std::uint64_t>(want, *raw_)));
      if (got.retry) {
        sockio::waitReadable(fd_, until);
        continue;
      }
      if (got.error != 0) return Error("read: " + sockio::errorText(got.error));
      if (got.bytes == 0) return Error("unexpected EOF");
      *raw_ -= got.bytes;
      if (*raw_ == 0) ended();
      return got.bytes;
    }
  }

  void ended() {
    if (onEnd_) onEnd_();
    onEnd_ = nullptr;
  }

  Parser& parser_;
  beast::flat_buffer& buffer_;
  const sockio::Native fd_;
  const Limits& limits_;
  bool expectContinue_;
  bool& continueSent_;
  Response& w_;
  std::function<void()> onEnd_;
  std::optional<std::uint64_t> raw_;  // bytes still on the socket, once the parser is bypassed
};

}  // namespace

// --- listening ---------------------------------------------------------------

Status Server::Impl::listen() {
  const std::string& address = options.address;
  const auto colon = address.rfind(':');
  if (colon == std::string::npos)
    return Error("listen tcp " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  const std::string portText = address.substr(colon + 1);
  int port = -1;
  auto [end, pec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (pec != std::errc() || end != portText.data() + portText.size() || port < 0 || port > 65535) {
    return Error("listen tcp: address " + portText + ": invalid port");
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);

  const std::string prefix = "listen tcp " + address + ": ";
  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
  } else {
    beast::error_code ec;
    const auto addr = asio::ip::make_address(host, ec);
    if (ec) return Error(prefix + "invalid address");
    endpoint = tcp::endpoint(addr, static_cast<unsigned short>(port));
  }

  tcp::acceptor a(loops[0]->io);
  beast::error_code ec;
  a.open(endpoint.protocol(), ec);
  if (ec && host.empty()) {  // no IPv6 on this host: every IPv4 interface instead
    endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    ec.clear();
    a.open(endpoint.protocol(), ec);
  }
  if (ec) return Error(prefix + "socket: " + sockio::errorText(ec.value()));
  sockio::prepareListener(a.native_handle());
  if (endpoint.protocol() == tcp::v6() && host.empty()) a.set_option(asio::ip::v6_only(false), ec);
  a.bind(endpoint, ec);
  if (ec) return Error(prefix + "bind: " + sockio::errorText(ec.value()));
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(prefix + "listen: " + sockio::errorText(ec.value()));
  acceptor.emplace(std::move(a));
  return {};
}

Status Server::Impl::serve() {
  if (!acceptor) return Error("http: server is not listening");
  asio::co_spawn(loops[0]->io, acceptLoop(), asio::detached);
  for (auto& loop : loops) {
    asio::co_spawn(loop->io, sweep(*loop), asio::detached);
    loop->thread = std::thread([l = loop.get()] {
      auto guard = asio::make_work_guard(l->io);
      // The request lines of one pass of the loop go out in one write, once
      // the handlers already queued have run.
      log::Gathering gather([l] { asio::post(l->io, [] { log::Gathering::flush(); }); });
      // Nothing may end the loop but a stop: what escapes a handler of the
      // loop is logged, and the loop goes on.
      for (;;) {
        try {
          l->io.run();
          return;
        } catch (const std::exception& e) {
          log::line(std::string("http: I/O loop: ") + e.what());
        } catch (...) {
          log::line("http: I/O loop: unknown exception");
        }
      }
    });
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [this] { return closing || fatal.has_value(); });
  if (fatal) return *fatal;
  return Error(std::string(kServerClosed));
}

void Server::Impl::stopThreads() {
  for (auto& loop : loops) loop->io.stop();
  for (auto& loop : loops) {
    if (loop->thread.joinable()) loop->thread.join();
  }
}

asio::awaitable<void> Server::Impl::acceptLoop() {
  for (;;) {
    Loop& loop = *loops[nextLoop++ % loops.size()];
    auto [ec, socket] = co_await acceptor->async_accept(loop.io, kToken);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      // Out of descriptors or a connection reset while queued: try again shortly.
      asio::steady_timer pause(loops[0]->io, std::chrono::milliseconds(10));
      co_await pause.async_wait(kToken);
      continue;
    }
    beast::error_code ignored;
    if (closingFlag.load()) {
      socket.close(ignored);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    socket.non_blocking(true, ignored);
    sockio::keepFromChildren(socket.native_handle());
    auto conn = std::make_shared<Connection>(std::move(socket), loop);
    conn->remote = formatRemote(conn->socket.remote_endpoint(ignored));
    {
      std::lock_guard lock(mu);
      conns.emplace(conn.get(), conn);
    }
    asio::co_spawn(loop.io, session(std::move(conn)), asio::detached);
  }
}

asio::awaitable<void> Server::Impl::sweep(Loop& loop) {
  asio::steady_timer timer(loop.io);
  for (;;) {
    timer.expires_after(sweepEvery);
    auto [ec] = co_await timer.async_wait(kToken);
    if (ec) co_return;
    const auto now = Clock::now();
    for (Connection* c : loop.conns) {
      if (c->deadline <= now) {
        c->deadline = kNever;
        beast::error_code ignored;
        c->socket.close(ignored);
      } else if (c->sweepWatch &&
                 sockio::peerState(c->socket.native_handle()) == sockio::Peer::Closed) {
        c->clientGone = true;
        c->sweepWatch->cancel();
        c->sweepWatch.reset();
      }
    }
  }
}

void Server::Impl::forget(std::shared_ptr<Connection> c) {
  auto& list = c->loop.conns;
  list.erase(std::remove(list.begin(), list.end(), c.get()), list.end());
  std::lock_guard lock(mu);
  conns.erase(c.get());
  if (closing && conns.empty()) cv.notify_all();
}

// --- one connection -----------------------------------------------------------

void Server::Impl::serveSafely(Response& w, Request& r) {
  try {
    handler.serveHTTP(w, r);
  } catch (const std::exception& e) {
    log::line("http: panic serving " + r.remoteAddr + ": " + e.what());
    w.requestClose();
  } catch (...) {
    log::line("http: panic serving " + r.remoteAddr + ": unknown exception");
    w.requestClose();
  }
}

void Server::Impl::armMonitor(std::shared_ptr<Connection> c, std::shared_ptr<CancelSource> cancel,
                              std::uint64_t gen) {
  // Looked at first: a wait only wakes at the next arrival, and the client
  // may be gone already. Bytes of a pipelined request do not hide its
  // departure behind them.
  switch (sockio::peerState(c->socket.native_handle())) {
    case sockio::Peer::Open:
      break;
    case sockio::Peer::Unknown:
      return;  // cannot tell without reading the next request
    case sockio::Peer::Closed:
      c->clientGone = true;
      cancel->cancel();
      return;
  }
  c->socket.async_wait(tcp::socket::wait_read, [this, c, cancel, gen](const beast::error_code& ec) {
    if (ec || c->generation != gen || c->handlerDone) return;
    armMonitor(c, cancel, gen);
  });
}

// An answer of the server's own, in plain text, after which the connection
// closes: the status line's text unless a body is given.
asio::awaitable<void> Server::Impl::writeSimple(Connection& c, int status, std::string_view body) {
  const std::string text = std::to_string(status) + " " + std::string(statusText(status));
  std::string msg = "HTTP/1.1 " + text +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  msg.append(body.empty() ? std::string_view(text) : body);
  c.deadline = Clock::now() + options.writeTimeout;
  co_await asio::async_write(c.socket, asio::buffer(msg), kToken);
  c.deadline = kNever;
}

asio::awaitable<bool> Server::Impl::drainBody(Connection& c, Parser& parser,
                                              Clock::time_point deadline) {
  std::vector<char> scratch(16384);
  std::size_t total = 0;
  bool drained = true;
  c.deadline = deadline;
  while (!parser.is_done()) {
    if (c.buffer.size() > 0) {
      auto& body = parser.get().body();
      body.data = scratch.data();
      body.size = scratch.size();
      beast::error_code ec;
      const std::size_t before = c.buffer.size();
      if (!feed(parser, c.buffer, ec) ||
          (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more)) {
        drained = false;
        break;
      }
      total += scratch.size() - body.size;
      if (total > kMaxDrain) {
        drained = false;
        break;
      }
      if (parser.is_done()) break;
      if (c.buffer.size() < before && c.buffer.size() > 0) continue;
    }
    // More bytes are needed; a full buffer means a line that never ends.
    auto space = roomIn(c.buffer, 16384);
    if (space.size() == 0) {
      drained = false;
      break;
    }
    auto [ec, n] = co_await c.socket.async_read_some(space, kToken);
    if (ec) {
      drained = false;
      break;
    }
    c.buffer.commit(n);
  }
  c.deadline = kNever;
  co_return drained;
}

namespace {

// Why a request's header, well-formed for the parser, cannot be served: the
// status and the server's own text, or nothing when it can.
std::optional<std::pair<int, std::string>> refusal(const Parser::value_type& msg) {
  const std::size_t hosts = msg.count(bhttp::field::host);
  if (hosts > 1) return std::pair(400, std::string("400 Bad Request: too many Host headers"));
  if (hosts == 0 && msg.version() >= 11 && msg.method() != bhttp::verb::connect)
    return std::pair(400, std::string("400 Bad Request: missing required Host header"));
  // Only "chunked" is understood, alone; HTTP/1.0 has no transfer coding.
  if (msg.version() >= 11) {
    const std::size_t codings = msg.count(bhttp::field::transfer_encoding);
    if (codings > 1 ||
        (codings == 1 && !beast::iequals(msg[bhttp::field::transfer_encoding], "chunked")))
      return std::pair(501, std::string("Unsupported transfer encoding"));
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<void> Server::Impl::session(std::shared_ptr<Connection> c) {
  c->loop.conns.push_back(c.get());
  // Whatever happens while serving, the connection is closed and forgotten.
  try {
    co_await serveConnection(c);
  } catch (const std::exception& e) {
    log::line("http: serving " + c->remote + ": " + e.what());
  } catch (...) {
    log::line("http: serving " + c->remote + ": unknown exception");
  }
  c->deadline = kNever;
  beast::error_code ignored;
  c->socket.shutdown(tcp::socket::shutdown_both, ignored);
  c->socket.close(ignored);
  forget(std::move(c));
}

asio::awaitable<void> Server::Impl::serveConnection(std::shared_ptr<Connection> c) {
  auto& socket = c->socket;
  auto& buffer = c->buffer;
  const auto acceptTime = Clock::now();
  const sockio::Native fd = socket.native_handle();
  bool first = true;

  for (;;) {
    c->idle = true;
    if (buffer.size() == 0) {
      if (closingFlag.load()) break;
      c->deadline = first ? acceptTime + options.readTimeout : Clock::now() + options.idleTimeout;
      auto [ec, n] = co_await socket.async_read_some(buffer.prepare(4096), kToken);
      c->deadline = kNever;
      if (ec) break;
      buffer.commit(n);
    }
    const auto readDeadline = (first ? acceptTime : Clock::now()) + options.readTimeout;
    first = false;

    // The header: usually whole in the buffer already; else read until it is.
    HeaderBudget budget;
    Parser parser(std::piecewise_construct, std::make_tuple(),
                  std::make_tuple(BudgetAllocator<char>(&budget)));
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(boost::none);
    beast::error_code hec;
    bool held = feed(parser, buffer, hec);
    while (held && hec == bhttp::error::need_more) {
      auto space = roomIn(buffer, 65536);
      if (space.size() == 0) {
        hec = bhttp::error::header_limit;
        break;
      }
      c->deadline = readDeadline;
      auto [ec, n] = co_await socket.async_read_some(space, kToken);
      c->deadline = kNever;
      if (ec) {
        hec = ec;
        break;
      }
      buffer.commit(n);
      held = feed(parser, buffer, hec);
    }
    if (!held || hec == bhttp::error::header_limit) {
      co_await writeSimple(*c, 431);
      break;
    }
    if (hec == bhttp::error::bad_transfer_encoding) {
      co_await writeSimple(*c, 501, "Unsupported transfer encoding");
      break;
    }
    if (hec) {
      if (isMalformed(hec)) co_await writeSimple(*c, 400);
      break;
    }
    c->idle = false;
    const auto writeDeadline = Clock::now() + options.writeTimeout;

    auto& msg = parser.get();
    if (auto refused = refusal(msg)) {
      co_await writeSimple(*c, refused->first, refused->second);
      break;
    }
    auto made = Request::make(std::string(msg.method_string()), msg.target());
    if (!made) {
      co_await writeSimple(*c, 400);
      break;
    }
    Request& r = *made;
    r.version = msg.version() == 10 ? 10 : 11;
    for (const auto& f : msg) r.headers.add(f.name_string(), f.value());
    if (r.host.empty()) r.host = std::string(msg[bhttp::field::host]);
    r.remoteAddr = c->remote;
    const bool keepAlive = msg.keep_alive() && !closingFlag.load();
    const bool isHead = msg.method() == bhttp::verb::head;
    const bool expectContinue = !parser.is_done() && r.version == 11 &&
                                beast::iequals(msg[bhttp::field::expect], "100-continue");
    ++c->generation;

    bool closeConn = false;
    bool continueSent = false;
    bool bodyDone = parser.is_done();
    if (handler.servesInline(r)) {
      // Nothing can outlive an inline handler, so its context needs no
      // cancellation.
      InlineSink sink(closingFlag);
      Response w(sink, isHead, r.version, keepAlive);
      serveSafely(w, r);
      w.finish();
      // Most answers fit in the socket's send buffer: try at once, and wait
      // for room only for what is left.
      std::vector<asio::const_buffer> rest;
      beast::error_code wec;
      std::size_t sent = socket.write_some(sink.buffers(), wec);
      if (wec == asio::error::would_block) wec.clear(), sent = 0;
      for (const auto& b : sink.buffers()) {
        if (sent >= b.size()) {
          sent -= b.size();
          continue;
        }
        rest.push_back(b + sent);
        sent = 0;
      }
      if (!wec && !rest.empty()) {
        c->deadline = writeDeadline;
        auto [ec, n] = co_await asio::async_write(socket, rest, kToken);
        c->deadline = kNever;
        wec = ec;
      }
      closeConn = wec.failed() || w.closeAfter();
    } else {
      auto cancel = std::make_shared<CancelSource>();
      r.setContext(cancel->context());
      // Touched only by the task, which alone may change them.
      Limits limits{readDeadline, writeDeadline};
      r.setTimeoutsHook([&limits](Duration total, Duration idle) {
        const auto now = Clock::now();
        limits.readDeadline = limits.writeDeadline =
            now + std::chrono::duration_cast<Clock::duration>(total);
        limits.idle = idle;
      });
      SocketSink sink(fd, limits, *cancel, closingFlag);
      Response w(sink, isHead, r.version, keepAlive);
      const std::uint64_t gen = c->generation;
      std::function<void()> onBodyEnd = [this, c, cancel, gen] {
        asio::post(c->loop.io, [this, c, cancel, gen] {
          if (c->generation != gen || c->handlerDone || c->clientGone) return;
          c->sweepWatch.reset();
          armMonitor(c, cancel, gen);
        });
      };
      auto body = std::make_shared<SocketBody>(parser, buffer, fd, limits, expectContinue,
                                               continueSent, w, onBodyEnd);
      r.setBody(body);
      // The task owns the socket now: the sweep must never close it under
      // the task's feet (its number could go to another connection).
      c->deadline = kNever;
      c->handlerDone = false;
      c->clientGone = false;
      // Whatever is pending (the rest of the body, the next request), the
      // client's departure cancels the request.
      if (parser.is_done()) {
        armMonitor(c, cancel, gen);
      } else {
        c->sweepWatch = cancel;
      }

      asio::steady_timer done(c->loop.io, kNever);
      const bool taken = pool.submit([this, c, &r, &w, &done, cancel] {
        serveSafely(w, r);
        w.finish();
        cancel->cancel();
        asio::post(c->loop.io, [&done] { done.cancel(); });
      });
      if (taken) co_await done.async_wait(kToken);
      c->handlerDone = true;
      c->sweepWatch.reset();
      beast::error_code ignored;
      socket.cancel(ignored);  // withdraw the close monitor
      if (!taken) {
        // No task to be had (the pool's bound, or the system's): nothing of
        // the request has been read or answered yet.
        co_await writeSimple(*c, 503);
        break;
      }
      closeConn = w.closeAfter() || w.failed() || c->clientGone;
      bodyDone = body->complete();
      // The rest of a body that went around the parser cannot be drained.
      if (!bodyDone && body->bypassed()) closeConn = true;
    }

    if (!closeConn && !bodyDone) {
      if (expectContinue && !continueSent) {
        closeConn = true;  // the client is still waiting for "100 Continue": no body follows
      } else {
        closeConn = !co_await drainBody(*c, parser, readDeadline);
      }
    }
    if (closeConn || closingFlag.load()) break;
  }
}

// --- shutdown -------------------------------------------------------------------

Status Server::Impl::shutdown(Duration bound) {
  const auto deadline = Clock::now() + bound;
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(mu);
    closing = true;
    closingFlag.store(true);
    for (auto& [p, weak] : conns) {
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
  }
  cv.notify_all();
  if (acceptor) {
    asio::post(loops[0]->io, [this] {
      beast::error_code ignored;
      acceptor->close(ignored);
    });
  }
  for (auto& c : live) {
    asio::post(c->loop.io, [c] {
      if (!c->idle) return;
      beast::error_code ignored;
      c->socket.close(ignored);
    });
  }
  live.clear();

  std::unique_lock lock(mu);
  if (!cv.wait_until(lock, deadline, [this] { return conns.empty(); })) {
    return Error("context deadline exceeded");
  }
  lock.unlock();
  stopThreads();
  return {};
}

// --- public face ------------------------------------------------------------------

Server::Server(ServerOptions options, Handler& handler)
    : impl_(std::make_unique<Impl>(std::move(options), handler)) {}
Server::~Server() = default;

Status Server::listen() {
  return impl_->listen();
}

int Server::port() const {
  return impl_->acceptor ? impl_->acceptor->local_endpoint().port() : 0;
}

Status Server::serve() {
  return impl_->serve();
}

Status Server::listenAndServe() {
  if (Status s = listen(); !s) return s;
  return serve();
}

Status Server::shutdown(Duration bound) {
  return impl_->shutdown(bound);
}

}  // namespace orvane::http
