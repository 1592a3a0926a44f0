#include "common/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>

#include "common/format.h"

namespace orvane::http {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes received but not read yet beyond which the transfer pauses, so that
// a slow reader never makes the client hold a whole large body.
constexpr std::size_t kMaxBuffered = 1 << 20;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "Post", "Get": how failures name the request.
std::string methodTitle(std::string_view method) {
  std::string t;
  for (std::size_t i = 0; i < method.size(); ++i) {
    const char c = method[i];
    t.push_back(i == 0 ? c : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return t;
}

}  // namespace

struct Exchange::Impl {
  Impl(const Context& c, const OutgoingRequest& req, Duration timeout)
      : ctx(c), method(req.method), url(req.url) {
    easy = curl_easy_init();
    multi = curl_multi_init();
    body = req.body;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(
        easy, CURLOPT_TIMEOUT_MS,
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
    // Local services are never reached through a proxy.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::onData);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    if (method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (!body.empty() || method == "POST" || method == "PUT") {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      }
    }
    // The body goes at once, without waiting for "100 Continue".
    headers = curl_slist_append(headers, "Expect:");
    for (const auto& [k, v] : req.headers)
      headers = curl_slist_append(headers, (k + ": " + v).c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_multi_add_handle(multi, easy);
    // Cancellation wakes a wait in curl_multi_poll at once.
    wake = ctx.onCancel([m = multi] { curl_multi_wakeup(m); });
  }

  ~Impl() {
    wake = Context::Registration();  // no wake-up may reach the handles below
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }

  static std::size_t onData(char* p, std::size_t size, std::size_t n, void* self) {
    auto* i = static_cast<Impl*>(self);
    if (i->pending.size() - i->pendingPos >= kMaxBuffered) {
      i->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    i->pending.append(p, size * n);
    return size * n;
  }

  static std::size_t onHeader(char* p, std::size_t size, std::size_t n, void* self) {
    auto* i = static_cast<Impl*>(self);
    const std::string_view line(p, size * n);
    if (line.starts_with("HTTP/")) {
      const auto sp = line.find(' ');
      if (sp != std::string_view::npos)
        i->status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if ((line == "\r\n" || line == "\n") && i->status >= 200) {
      i->headersDone = true;  // a final answer, not "100 Continue"
    }
    return size * n;
  }

  // Drives the transfer until ready() holds, the transfer ends or the
  // context ends.
  Status pump(const std::function<bool()>& ready) {
    for (;;) {
      if (ready() || done) return {};
      if (ctx.done()) return Error(ctx.err().value_or("context canceled"));
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      if (ready() || done) return {};
      int waitMs = 1000;
      if (auto d = ctx.deadline()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*d - Clock::now()).count();
        waitMs = static_cast<int>(std::clamp<long long>(left + 1, 0, waitMs));
      }
      curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    }
  }

  // The failure of a finished transfer, in the words callers show.
  Error failure() const {
    std::string detail =
        errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    if (result == CURLE_OPERATION_TIMEDOUT) detail = "Client.Timeout exceeded (" + detail + ")";
    if (result == CURLE_PARTIAL_FILE) return Error("unexpected EOF");
    return Error(format("%s \"%s\": %s", methodTitle(method), url, detail));
  }

  Context ctx;
  std::string method;
  std::string url;
  std::string body;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string pending;
  std::size_t pendingPos = 0;
  bool paused = false;
  bool headersDone = false;
  int status = 0;
  bool done = false;
  CURLcode result = CURLE_OK;
  Context::Registration wake;
};

Exchange::Exchange(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Exchange::~Exchange() = default;

int Exchange::status() const {
  return impl_->status;
}

Expected<std::size_t> Exchange::read(char* buf, std::size_t cap) {
  Impl& i = *impl_;
  if (i.pendingPos == i.pending.size()) {
    i.pending.clear();
    i.pendingPos = 0;
    if (i.paused) {
      i.paused = false;
      curl_easy_pause(i.easy, CURLPAUSE_CONT);
    }
    if (Status s = i.pump([&i] { return !i.pending.empty(); }); !s) return s.error();
    if (i.pending.empty()) {
      if (i.result != CURLE_OK) return i.failure();
      return std::size_t{0};
    }
  }
  const std::size_t n = std::min(cap, i.pending.size() - i.pendingPos);
  std::memcpy(buf, i.pending.data() + i.pendingPos, n);
  i.pendingPos += n;
  return n;
}

Expected<std::string> Exchange::readAll() {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

Client::Client(Duration timeout) : timeout_(timeout) {
  initCurlOnce();
}

Status Client::checkURL(std::string_view url) {
  initCurlOnce();
  CURLU* u = curl_url();
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return Error(format("parse \"%s\": invalid URL", url));
  return {};
}

Expected<std::unique_ptr<Exchange>> Client::send(const Context& ctx,
                                                 const OutgoingRequest& request) const {
  if (Status s = checkURL(request.url); !s) return s.error();
  auto impl = std::make_unique<Exchange::Impl>(ctx, request, timeout_);
  Exchange::Impl& i = *impl;
  if (Status s = i.pump([&i] { return i.headersDone; }); !s) {
    return Error(format("%s \"%s\": %v", methodTitle(request.method), request.url, s.error()));
  }
  if (!i.headersDone) {
    if (i.result != CURLE_OK || i.status == 0) return i.failure();
  }
  return std::make_unique<Exchange>(std::move(impl));
}

LineReader::LineReader(Exchange& exchange, std::size_t initial, std::size_t max)
    : exchange_(exchange), max_(max) {
  buf_.reserve(initial);
}

Expected<std::optional<std::string>> LineReader::next() {
  for (;;) {
    const auto nl = buf_.find('\n', start_);
    if (nl != std::string::npos || (eof_ && start_ < buf_.size())) {
      const std::size_t end = nl == std::string::npos ? buf_.size() : nl;
      std::string line = buf_.substr(start_, end - start_);
      start_ = nl == std::string::npos ? buf_.size() : nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    if (eof_) return std::optional<std::string>();
    if (buf_.size() - start_ >= max_) return Error("bufio.Scanner: token too long");
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    char chunk[65536];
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
