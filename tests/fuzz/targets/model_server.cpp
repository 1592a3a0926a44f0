// The model-server client on any answer: a peer on a loopback port answers
// every request with the input's bytes (expanded, support.h: the status
// line, headers and body, framed as they come, up to 4 MiB) and closes. The
// first byte picks the exchange: a streamed chat, a one-shot question, the
// availability check or the model list. Whatever comes back:
// - the streamed chat writes only whole lines, each a JSON chunk of type
//   "token" or "done" ("done" with no content, its commands non-empty, and
//   nothing after it);
// - the availability check says why in one of its messages;
// - the exchange ends (the client neither hangs nor reads past its bounds).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <mutex>
#include <thread>

#include "common/fd.h"
#include "common/strings.h"
#include "manager/ollama/client.h"
#include "tests/fuzz/support.h"

using namespace orvane;

namespace {

// Answers each connection with the current answer, one connection at a time.
class Peer {
 public:
  Peer() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      fuzz::fail("the peer listens");
    }
    port_ = ntohs(addr.sin_port);
    std::thread([this] { serve(); }).detach();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void setAnswer(std::string_view input) {
    std::lock_guard lock(mu_);
    answer_ = std::string(input);
  }

 private:
  void serve() {
    for (;;) {
      const UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      readRequest(conn.get());
      std::string answer;
      {
        std::lock_guard lock(mu_);
        answer = answer_;
      }
      fuzz::Expanded bytes(answer);
      for (std::string_view piece = bytes.next(); !piece.empty(); piece = bytes.next()) {
        if (!sendAll(conn.get(), piece)) break;
      }
      ::shutdown(conn.get(), SHUT_WR);
      // Until the client closes, so that it reads all it wants.
      char buf[4096];
      while (waitReadable(conn.get()) && ::recv(conn.get(), buf, sizeof buf, 0) > 0) {
      }
    }
  }

  static bool waitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 20'000) > 0;
  }

  static bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The request's head and its Content-Length of body.
  static void readRequest(int fd) {
    std::string in;
    char buf[4096];
    std::size_t want = std::string::npos;
    while (want == std::string::npos || in.size() < want) {
      if (want == std::string::npos) {
        if (const auto end = in.find("\r\n\r\n"); end != std::string::npos) {
          std::size_t length = 0;
          if (const auto at = in.find("\r\nContent-Length: "); at != std::string::npos && at < end)
            length = std::stoul(in.substr(at + 18));
          want = end + 4 + length;
          continue;
        }
      }
      if (!waitReadable(fd)) return;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
  }

  UniqueFd listener_;
  int port_ = 0;
  std::mutex mu_;
  std::string answer_;
};

void checkChunks(std::string_view out) {
  if (out.empty()) return;
  fuzz::check(out.back() == '\n', "the stream is written in whole lines");
  bool ended = false;
  for (std::string_view line : text::split(out.substr(0, out.size() - 1), "\n")) {
    const auto v = fuzz::checkReadsBack(line, line);
    fuzz::check(v.is_object(), "a chunk is an object", line);
    const auto& o = v.get_object();
    const auto* type = o.if_contains("type");
    const auto* content = o.if_contains("content");
    fuzz::check(type && type->is_string() && content && content->is_string(),
                "a chunk has a type and a content", line);
    const std::string_view t = type->get_string();
    fuzz::check(t == "token" || t == "done", "a chunk is a token or the end", line);
    fuzz::check(!ended, "nothing follows the end", line);
    ended = t == "done";
    if (t == "done") {
      fuzz::check(content->get_string().empty(), "the end carries no content", line);
      if (const auto* commands = o.if_contains("commands")) {
        fuzz::check(commands->is_array() && !commands->get_array().empty(),
                    "the end's commands, when listed, are some", line);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Peer* peer = new Peer;  // serves for the whole run
  if (size == 0) return 0;
  peer->setAnswer(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  ollama::Client client(peer->url(), "mistral:7b");
  const Context ctx;
  switch (data[0] % 4) {
    case 0: {
      fuzz::Recorder w;
      (void)client.ChatStream(ctx, {{"user", "bonjour"}}, w);
      checkChunks(w.body());
      break;
    }
    case 1: {
      auto answer = client.ChatWithPrompt(ctx, "systeme", "question");
      if (answer) fuzz::checkEncodes(*answer, "answer");
      break;
    }
    case 2: {
      const auto [up, message] = client.IsAvailable(ctx);
      const bool known = message.starts_with("Ollama inaccessible: ") ||
                         message.starts_with("Ollama HTTP ") ||
                         message == "Ollama accessible, modeles inconnus" ||
                         message == "Modele mistral:7b disponible" ||
                         message == "Ollama accessible, modele mistral:7b non trouve";
      fuzz::check(known, "the availability check says why in one of its messages", message);
      (void)up;
      break;
    }
    default: {
      auto models = client.ListModels(ctx);
      if (models) fuzz::checkEncodes(*models, "models");
      break;
    }
  }
  return 0;
}
