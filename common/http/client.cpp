// Outgoing HTTP/1.1 over plain TCP, with Beast's parser for the answer.
//
// Every wait (connect, write, read) is a poll on the socket and on an event
// descriptor that the caller's context signals when it is cancelled, bounded
// by the exchange's deadline: a client that goes away stops the exchange at
// once, not at the next byte.
#include "common/http/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/fd.h"
#include "common/format.h"
#include "common/strings.h"

namespace orvane::http {

namespace beast = boost::beast;
namespace bhttp = beast::http;

namespace {

using Clock = std::chrono::steady_clock;

// The pipe of a relayed body: its whole size moves in one pair of calls.
constexpr int kPipeBytes = 1 << 20;

// "Post", "Get": how failures name the request.
std::string methodTitle(std::string_view method) {
  std::string t;
  for (std::size_t i = 0; i < method.size(); ++i) {
    const char c = method[i];
    t.push_back(i == 0 ? c : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return t;
}

struct ParsedURL {
  std::string host;  // without brackets
  std::string port;
  std::string target;  // path and query
  std::string hostHeader;
  std::optional<std::string> credentials;  // "user:password", unescaped
};

// Gives -1 for anything but a hex digit, which unescape tests before it combines two digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; nothing on a malformed one.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside s: in "a%4" the escape starts at 1, and 1 + 2 >= 3 rejects it
    // before s[3] is read.
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return std::nullopt;
    out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

// Packs three bytes into a 24-bit number and takes four 6-bit digits from its top. A last group of
// n bytes is filled up with zero bits and gives n + 1 digits, then '='. "M" makes v = 0x4D0000,
// whose first digits are 19 and 16: "TQ==".
std::string base64(std::string_view in) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, in.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k)
      v = (v << 8) | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k)
      out.push_back(k <= n ? kDigits[(v >> (18 - 6 * k)) & 63] : '=');
  }
  return out;
}

// The user information and host of url ("user:pw@host:port"), and where the
// authority starts in url.
std::pair<std::string_view, std::size_t> authorityOf(std::string_view url) {
  const auto sep = url.find("://");
  // Without "://" the authority is empty, so redactURL finds no '@' and returns the text
  // unchanged.
  if (sep == std::string_view::npos) return {{}, std::string_view::npos};
  const std::string_view rest = url.substr(sep + 3);
  return {rest.substr(0, rest.find_first_of("/?#")), sep + 3};
}

Expected<ParsedURL> parseURL(std::string_view url) {
  auto invalid = [&](std::string_view why) {
    return Error(format("parse \"%s\": %s", redactURL(url), why));
  };
  // A line break in the URL would otherwise end a line of the request head, into which send copies
  // the target and the host.
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return invalid("net/url: invalid control character in URL");
  }
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return invalid("missing protocol scheme");
  // Schemes are case-insensitive: "HTTP://" is "http://".
  const std::string_view scheme = url.substr(0, sep);
  if (!text::equalFoldAscii(scheme, "http"))
    return Error(format("unsupported protocol scheme \"%s\"", text::toLowerAscii(scheme)));
  std::string_view rest = url.substr(sep + 3);
  const auto pathStart = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, pathStart);
  std::string_view target =
      pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  if (const auto hash = target.find('#'); hash != std::string_view::npos)
    target = target.substr(0, hash);

  ParsedURL out;
  // The last '@' ends the user information, so one inside the password may stand unescaped:
  // "u:p@w@host" has the password "p@w".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    // The first colon ends the user name, and later ones belong to the password. Without a colon
    // the password is empty and the credentials become "user:".
    const auto colon = info.find(':');
    auto user = unescape(info.substr(0, colon));
    auto password =
        colon == std::string_view::npos ? std::string() : unescape(info.substr(colon + 1));
    if (!user || !password) return invalid("net/url: invalid userinfo");
    out.credentials = *user + ":" + *password;
    authority.remove_prefix(at + 1);
  }
  if (authority.empty()) return invalid("missing host");

  out.hostHeader = std::string(authority);
  std::string_view host = authority, port = "80";
  // The colons of a bracketed IPv6 address must not be taken for the port's, so the port is looked
  // for after the ']'. In "[::1]:8080" close is 4: the host is the three characters from 1, the
  // port starts at 6.
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid("missing ']' in host");
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return invalid("invalid port");
      port = authority.substr(close + 2);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  int number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars stops at the first character that is no digit, so the end must be compared as well:
  // "80x" yields 80 but leaves the "x". "host:" fails on the empty port.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number < 0 ||
      number > 65535) {
    return invalid(format("invalid port \"%s\" after host", port));
  }
  out.host = std::string(host);
  out.port = std::string(port);
  // The request line needs a path before the query: "?a=1" becomes "/?a=1".
  out.target = target.empty()
                   ? std::string("/")
                   : (target.front() == '?' ? "/" + std::string(target) : std::string(target));
  return out;
}

}  // namespace

using Parser = bhttp::response_parser<bhttp::buffer_body>;

// State of one exchange. The constructor starts the clock and hooks up cancellation; then send
// connects sock, writes the head and body, and calls readHead, after which readBody may run. The
// socket is non-blocking, so each step tries its call and turns to wait when the call cannot
// finish at once.
struct Exchange::Impl {
  Impl(const Context& c, Duration timeout, Duration idleLimit)
      : ctx(c), deadline(deadlineAfter(timeout)), idle(idleLimit), lastByte(Clock::now()) {
    wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Nothing reads the counter back, so a single write leaves wake readable for good, and a poll
    // that starts after the cancellation returns at once too.
    registration = ctx.onCancel([fd = wake.get()] {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    });
    freshParser();
  }

  Parser& parser() { return *parserStore; }

  // A parser for the next answer (after an interim "100 Continue").
  void freshParser() {
    // A Beast parser handles one message, so each answer gets a new one. The body limit is lifted
    // because bodies are streamed to the caller, while a head may take up to 1 MiB (1 << 20
    // bytes).
    parserStore.emplace();
    parserStore->body_limit(boost::none);
    parserStore->header_limit(1 << 20);
  }

  // Waits until fd is ready for events; an error when the context ends or
  // the exchange's time is up.
  Status wait(short events) {
    // A turn that ends without the socket being ready, after a signal, a wake-up or the poll's
    // cap, starts over, and the checks at the top decide whether to go on.
    for (;;) {
      if (ctx.done()) return Error(ctx.err().value_or("context canceled"));
      auto limit = deadline;
      if (auto d = ctx.deadline(); d && *d < limit) limit = *d;
      bool idleFirst = false;
      if (idle > Duration::zero()) {
        // The idle limit moves with the traffic. With the deadline at 100 s, idle at 30 s and the
        // last byte at 20 s, the limit is 50 s; a byte sent or received at 45 s moves it to 75 s.
        // idleFirst remembers which limit applied, for the message.
        const auto quiet = deadlineAfter(idle, lastByte);
        idleFirst = quiet < limit;
        if (idleFirst) limit = quiet;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
      if (left <= 0) {
        // The limit reached may be the context's own deadline, so its error is preferred.
        if (ctx.done()) return Error(ctx.err().value_or("context deadline exceeded"));
        if (idleFirst) return Error(format("i/o timeout: no byte for %v", idle));
        return Error("Client.Timeout exceeded");
      }
      pollfd fds[2] = {{sock.get(), events, 0}, {wake.get(), POLLIN, 0}};
      // The cast above drops fractions: with 2.7 ms to go left is 2, and polling for 3 avoids
      // waking just before the limit. The cap of a minute keeps the value within an int; a longer
      // wait takes several turns.
      const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left + 1, 60'000)));
      if (n < 0 && errno != EINTR) return Error("poll: " + errnoText(errno));
      // POLLERR and POLLHUP count as ready too, so that the caller's next call on the socket
      // reports the actual error.
      if (n > 0 && fds[0].revents != 0) return {};
    }
  }

  Status connectUnix(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // ">=" leaves room for the terminating zero, which the zeroed structure supplies.
    if (path.size() >= sizeof a.sun_path) return Error(format("dial unix %s: path too long", path));
    std::memcpy(a.sun_path, path.data(), path.size());
    sock.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock) return Error("socket: " + errnoText(errno));
    int rc = ::connect(sock.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (rc != 0 && (errno == EINPROGRESS || errno == EAGAIN)) {
      if (Status s = wait(POLLOUT); !s) return s;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc != 0) return Error(format("dial unix %s: connect: %s", path, errnoText(errno)));
    return {};
  }

  // Tries the resolved addresses in order and keeps the first that connects. When none does, the
  // error describes the last connect that failed.
  Status connectTo(const ParsedURL& u) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // "localhost" is pinned to IPv4, so it does not depend on the resolver or try "::1" first.
    const std::string host = u.host == "localhost" ? "127.0.0.1" : u.host;
    if (const int rc = ::getaddrinfo(host.c_str(), u.port.c_str(), &hints, &found); rc != 0) {
      return Error(format("dial tcp: lookup %s: %s", u.host, ::gai_strerror(rc)));
    }
    std::string last = "no address";
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      sock.reset(::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (!sock) continue;
      // Small writes, such as the size line of a chunk, go out at once instead of waiting for
      // earlier data to be acknowledged.
      const int one = 1;
      ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      int rc = ::connect(sock.get(), a->ai_addr, a->ai_addrlen);
      if (rc != 0 && errno == EINPROGRESS) {
        // A cancelled context or an expired limit holds for the remaining addresses as well, so
        // this returns instead of trying the next one.
        if (Status s = wait(POLLOUT); !s) {
          ::freeaddrinfo(found);
          return s;
        }
        // Writable means only that the attempt has ended; SO_ERROR tells how. The result goes into
        // errno so that the message below reads the same for immediate and delayed failures.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
        errno = err;
      }
      if (rc == 0) {
        ::freeaddrinfo(found);
        return {};
      }
      char text[INET6_ADDRSTRLEN] = {};
      const void* addr =
          a->ai_family == AF_INET6
              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
              : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
      ::inet_ntop(a->ai_family, addr, text, sizeof text);
      last = format(a->ai_family == AF_INET6 ? "dial tcp [%s]:%s: connect: %s"
                                             : "dial tcp %s:%s: connect: %s",
                    text, u.port, errnoText(errno));
    }
    ::freeaddrinfo(found);
    return Error(last);
  }

  Status sendAll(std::string_view data) {
    while (!data.empty()) {
      // With MSG_NOSIGNAL a closed peer gives EPIPE here instead of raising SIGPIPE.
      const ssize_t n = ::send(sock.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        lastByte = Clock::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (Status s = wait(POLLOUT); !s) return s;
        continue;
      }
      return Error("write: " + errnoText(errno));
    }
    return {};
  }

  // True when the server has already answered (or closed): the rest of a
  // streamed body is then not wanted.
  bool answered() {
    // A zero timeout asks without waiting. A hangup or an error sets revents as well.
    pollfd p{sock.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && p.revents != 0;
  }

  // Copies the source to the connection piece by piece as it is read, of
  // the given length, or in chunked framing when it is unknown (-1).
  Status sendStream(BodySource& source, std::int64_t length) {
    const bool chunked = length < 0;
    // Chunked framing puts a size line before each piece, so the pipe serves only bodies of known
    // length.
    if (!chunked && source.canReadToPipe())
      return sendPiped(source, static_cast<std::uint64_t>(length));
    std::vector<char> buf(256 * 1024);
    for (;;) {
      auto n = source.read(buf.data(), buf.size());
      if (!n) return n.error();
      if (*n == 0) break;
      // Success from here means that sending is over, not that the whole body went out: send
      // continues with readHead and returns the answer.
      if (answered()) return {};
      if (chunked) {
        char size[20];
        // Chunk sizes are bare hexadecimal: a full buffer of 262144 bytes is announced as "40000".
        const auto r = std::to_chars(size, size + sizeof size, *n, 16);
        const std::string head = std::string(size, r.ptr) + "\r\n";
        if (Status s = sendAll(head); !s) return s;
      }
      if (Status s = sendAll(std::string_view(buf.data(), *n)); !s) {
        // A server that answered and closed early: its answer decides.
        return answered() ? Status() : s;
      }
      if (chunked) {
        if (Status s = sendAll("\r\n"); !s) return s;
      }
    }
    // The empty chunk marks a complete body. It is sent only after the source reports its end, so
    // a source that fails leaves the body visibly unfinished.
    if (chunked) return sendAll("0\r\n\r\n");
    return {};
  }

  // Moves the source to the connection through a pipe: its bytes go from
  // one socket to the other without being copied through this process, in
  // pieces as large as the pipe holds.
  Status sendPiped(BodySource& source, std::uint64_t length) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return Error("pipe: " + errnoText(errno));
    // Named from the pipe's side: bytes enter at in, the write end, and leave at out, the read
    // end.
    const UniqueFd out(ends[0]), in(ends[1]);
    ::fcntl(in.get(), F_SETPIPE_SZ, kPipeBytes);  // as large as the system lets it be
    // The request for a larger pipe may be refused, so the size actually granted is read back;
    // 65536 serves when even that fails.
    const int size = ::fcntl(in.get(), F_GETPIPE_SZ);
    const std::size_t piece = size > 0 ? static_cast<std::size_t>(size) : 65536;
    for (;;) {
      // The loop below drains the previous piece first, so the pipe is empty again at each fill.
      auto n = source.readToPipe(in.get(), piece);
      if (!n) return n.error();
      if (*n == 0) return {};
      if (answered()) return {};
      // The minimum keeps the unsigned count from wrapping when the source yields more than
      // announced: with 5 left and 8 read it becomes 0.
      length -= std::min<std::uint64_t>(length, *n);
      // "More to come" lets the system fill whole segments, but would hold
      // the body's last bytes back.
      const unsigned more = length > 0 ? SPLICE_F_MORE : 0;
      for (std::size_t left = *n; left > 0;) {
        // A peer gone raises SIGPIPE here (splice has no MSG_NOSIGNAL): the
        // manager ignores it.
        const ssize_t m = ::splice(out.get(), nullptr, sock.get(), nullptr, left,
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK | more);
        if (m > 0) {
          left -= static_cast<std::size_t>(m);
          lastByte = Clock::now();
          continue;
        }
        if (m < 0 && errno == EINTR) continue;
        if (m < 0 && errno == EAGAIN) {
          if (Status s = wait(POLLOUT); !s) return s;
          continue;
        }
        // A server that answered and closed early: its answer decides.
        if (answered()) return {};
        // A splice that returns 0 sets no errno, so EPIPE is reported for it.
        return Error("write: " + errnoText(m < 0 ? errno : EPIPE));
      }
    }
  }

  // Reads more bytes into the buffer; 0 at the end of the connection.
  Expected<std::size_t> receive() {
    for (;;) {
      // Space from prepare does not belong to the buffer's content until commit, so a failed or
      // retried recv adds nothing. prepare may also move the storage, so earlier pointers into
      // buffer must not be kept.
      auto space = buffer.prepare(65536);
      const ssize_t n = ::recv(sock.get(), space.data(), space.size(), 0);
      if (n >= 0) {
        buffer.commit(static_cast<std::size_t>(n));
        lastByte = Clock::now();
        return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Error("read: " + errnoText(errno));
      if (Status s = wait(POLLIN); !s) return s.error();
    }
  }

  // Feeds the buffered bytes to the parser. Beast's header storage throws on
  // a field it cannot hold (a name or value of 64 KiB or more, in the head or
  // in a chunked body's trailer): such an answer cannot be read.
  Expected<std::size_t> put(beast::error_code& ec) {
    try {
      // Returns how many bytes the parser used. The caller has to consume exactly those; the rest
      // is offered again together with later bytes.
      return parser().put(buffer.data(), ec);
    } catch (const std::exception& e) {
      return Error(std::string("malformed HTTP response: ") + e.what());
    }
  }

  Status readHead() {
    while (!parser().is_header_done()) {
      // Buffered bytes go first: an interim answer and the start of the real one may have arrived
      // in one read, and waiting for more could then wait in vain.
      if (buffer.size() > 0) {
        beast::error_code ec;
        auto used = put(ec);
        if (!used) return used.error();
        buffer.consume(*used);
        // need_more only says that the head is still incomplete.
        if (ec && ec != bhttp::error::need_more)
          return Error("malformed HTTP response: " + ec.message());
        // The parser stops after the head, so body bytes that came along with it stay in buffer
        // for readBody.
        if (parser().is_header_done()) break;
      }
      auto n = receive();
      if (!n) return n.error();
      if (*n == 0) return Error("EOF");
    }
    return {};
  }

  Expected<std::size_t> readBody(char* out, std::size_t cap) {
    // Zero means the end of the body to callers, so they must pass a cap above zero to tell the
    // two apart.
    if (parser().is_done() || cap == 0) return std::size_t{0};
    auto& body = parser().get().body();
    for (;;) {
      // The parser writes straight into the caller's memory and lowers body.size by what it wrote.
      // Both fields are set anew on each turn because put changes them.
      body.data = out;
      body.size = cap;
      if (buffer.size() > 0) {
        beast::error_code ec;
        auto put = this->put(ec);
        if (!put) return put.error();
        const std::size_t used = *put;
        buffer.consume(used);
        // What is left of body.size tells how much arrived: cap 100 with 60 left gives 40 bytes.
        const std::size_t got = cap - body.size;
        // need_buffer means that out is full and need_more that the input ran short; both are
        // normal in a streamed body.
        if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) {
          return Error("malformed HTTP response: " + ec.message());
        }
        // Returns as soon as there is something instead of filling out, so a slow stream reaches
        // the caller piece by piece.
        if (got > 0 || parser().is_done()) return got;
        // The parser may advance without producing body bytes, for instance over a chunk's size
        // line. What is still buffered is then tried before waiting on the socket.
        if (used > 0 && buffer.size() > 0) continue;
      }
      auto n = receive();
      if (!n) return n.error();
      if (*n == 0) {
        // The end of the connection ends a body of unknown length; anything
        // else is cut short.
        beast::error_code ec;
        parser().put_eof(ec);
        if (ec) return Error("unexpected EOF");
        return std::size_t{0};
      }
    }
  }

  Context ctx;
  // Fixed when the exchange is created, so it covers connecting, sending and the caller's later
  // reads of the body.
  Clock::time_point deadline;
  Duration idle;               // zero: none
  Clock::time_point lastByte;  // sent or received
  UniqueFd sock;
  UniqueFd wake;
  // Received bytes the parser has not used yet; they outlive a change of parser.
  beast::flat_buffer buffer;
  std::optional<Parser> parserStore;
  // Declared last and so destroyed first: the callback holds the number of wake's descriptor,
  // which is closed after it.
  Context::Registration registration;
};

Exchange::Exchange(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl. It also closes the
// connection, even when the body was not read to its end.
Exchange::~Exchange() = default;

// send hands out an Exchange only once a final head is parsed, so status and headers have a
// complete one to read.
int Exchange::status() const {
  return static_cast<int>(impl_->parser().get().result_int());
}

Headers Exchange::headers() const {
  Headers h;
  for (const auto& f : impl_->parser().get()) h.add(f.name_string(), f.value());
  return h;
}

Expected<std::size_t> Exchange::read(char* buf, std::size_t cap) {
  return impl_->readBody(buf, cap);
}

Expected<std::string> Exchange::readAll() {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = read(buf, sizeof buf);
    // A failure part way discards what was read, so a returned string is a whole body.
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

std::string redactURL(std::string_view url) {
  const auto [authority, start] = authorityOf(url);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url);
  out.replace(start + colon + 1, at - colon - 1, "xxxxx");
  return out;
}

Client::Client(Duration timeout, Duration idle) : timeout_(timeout), idle_(idle) {}

Status Client::checkURL(std::string_view url) {
  auto u = parseURL(url);
  if (!u) return u.error();
  return {};
}

// Takes one request from connecting to the head of its final answer; the caller then reads the
// body from the Exchange, which owns the connection. Errors after the URL is parsed start with the
// method and the redacted URL.
Expected<std::unique_ptr<Exchange>> Client::send(const Context& ctx,
                                                 const OutgoingRequest& request) const {
  auto url = parseURL(request.url);
  if (!url) return url.error();
  const std::string prefix =
      format("%s \"%s\"", methodTitle(request.method), redactURL(request.url));
  auto impl = std::make_unique<Exchange::Impl>(ctx, timeout_, idle_);
  const Status connected =
      request.unixSocket.empty() ? impl->connectTo(*url) : impl->connectUnix(request.unixSocket);
  if (!connected) return connected.error().wrap(prefix);

  // One exchange per connection: the server ends it after its answer.
  std::string head = request.method + " " + url->target + " HTTP/1.1\r\nHost: " + url->hostHeader +
                     "\r\nUser-Agent: orvane-manager\r\nConnection: close\r\n";
  bool authorization = false;
  for (const auto& [k, v] : request.headers) {
    head += k + ": " + v + "\r\n";
    authorization = authorization || text::equalFoldAscii(k, "Authorization");
  }
  // Credentials in the URL: basic authentication, unless the caller chose.
  if (url->credentials && !authorization)
    head += "Authorization: Basic " + base64(*url->credentials) + "\r\n";
  if (request.bodySource != nullptr) {
    // A negative length selects chunked framing here and again in sendStream; the two tests must
    // agree, or the body would not match its head.
    head += request.bodyLength >= 0
                ? "Content-Length: " + std::to_string(request.bodyLength) + "\r\n"
                : std::string("Transfer-Encoding: chunked\r\n");
  } else if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    // An empty POST or PUT still announces "Content-Length: 0", while a GET without a body sends
    // no such line.
    head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  head += "\r\n";
  if (Status s = impl->sendAll(head); !s) return s.error().wrap(prefix);
  if (request.bodySource != nullptr) {
    if (Status s = impl->sendStream(*request.bodySource, request.bodyLength); !s)
      return s.error().wrap(prefix);
  } else if (Status s = impl->sendAll(request.body); !s) {
    return s.error().wrap(prefix);
  }
  // The answer to HEAD may announce a length but carries no body. Without skip the parser would
  // wait for those bytes.
  if (request.method == "HEAD") impl->parser().skip(true);
  for (;;) {
    if (Status s = impl->readHead(); !s) return s.error().wrap(prefix);
    if (impl->parser().get().result_int() >= 200) break;
    impl->freshParser();  // an interim answer ("100 Continue"): the real one follows
  }
  return std::make_unique<Exchange>(std::move(impl));
}

LineReader::LineReader(Exchange& exchange, std::size_t initial, std::size_t max)
    : exchange_(exchange), max_(max) {
  // initial only reserves memory; the limit on a line is max_.
  buf_.reserve(initial);
}

// buf_ holds received text and start_ the first byte not yet returned. Complete lines are served
// from there, and the exchange is read only when no newline is left.
Expected<std::optional<std::string>> LineReader::next() {
  for (;;) {
    const auto nl = buf_.find('\n', start_);
    // At the end a remainder without a newline still counts as a line: "a\nb" gives "a" and "b",
    // while "a\n" gives just "a".
    if (nl != std::string::npos || (eof_ && start_ < buf_.size())) {
      const std::size_t end = nl == std::string::npos ? buf_.size() : nl;
      std::string line = buf_.substr(start_, end - start_);
      start_ = nl == std::string::npos ? buf_.size() : nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    // An empty optional is the end of the stream; an empty line is an empty string instead.
    if (eof_) return std::optional<std::string>();
    // Counts only the unfinished line. With max_ at 10, ten buffered bytes without a newline fail,
    // even if the eleventh would have been one.
    if (buf_.size() - start_ >= max_) return Error("bufio.Scanner: token too long");
    // Returned lines are dropped only when more input is needed, so a chunk with many lines is
    // shifted once rather than once a line.
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    char chunk[65536];
    // The check above and the erase leave buf_ shorter than max_, so the requested size is above
    // zero and a result of 0 can only mean the end.
    auto n = exchange_.read(chunk, std::min(sizeof chunk, max_ - buf_.size()));
    if (!n) return n.error();
    if (*n == 0) {
      eof_ = true;
    } else {
      buf_.append(chunk, *n);
    }
  }
}

}  // namespace orvane::http
