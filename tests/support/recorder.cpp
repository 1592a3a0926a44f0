/*
 * Runs a handler in memory and reads back what it wrote. The handler gets the request and an
 * http::Response, whose bytes a CaptureSink joins into one string; parseResponse then splits that
 * string into status, headers and unframed body. The overload taking a method and a target only
 * builds the request and passes it on.
 */
#include "tests/support/recorder.h"

#include <stdexcept>

#include "common/http/response.h"

namespace orvane::testing {

namespace {

class CaptureSink final : public http::ResponseSink {
 public:
  explicit CaptureSink(bool streaming) : streaming_(streaming) {}
  bool send(std::span<const std::string_view> pieces) override {
    for (auto p : pieces) raw.append(p);
    ++sends;
    return true;
  }
  bool streams() const override { return streaming_; }
  std::string raw;
  int sends = 0;

 private:
  bool streaming_;
};

}  // namespace

HttpResponse parseResponse(std::string_view raw, bool headRequest) {
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) throw std::runtime_error("incomplete answer");
  HttpResponse r;
  const std::string_view head = raw.substr(0, end);
  std::string_view body = raw.substr(end + 4);
  std::size_t pos = head.find("\r\n");
  // "HTTP/1.1 " takes 9 characters, so the three status digits start at offset 9.
  r.status = std::stoi(std::string(head.substr(9, 3)));
  // pos stands on the CRLF before the next header line. The last line has none after it, because
  // head stops short of the blank line.
  while (pos != std::string_view::npos) {
    const std::size_t next = head.find("\r\n", pos + 2);
    const std::string_view line =
        head.substr(pos + 2, next == std::string_view::npos ? head.npos : next - pos - 2);
    const auto colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    pos = next;
  }
  if (headRequest) {
    if (!body.empty()) throw std::runtime_error("HEAD answer with a body");
    return r;
  }
  if (r.header("Transfer-Encoding") == "chunked") {
    for (;;) {
      const auto eol = body.find("\r\n");
      const std::size_t size = std::stoul(std::string(body.substr(0, eol)), nullptr, 16);
      r.body.append(body.substr(eol + 2, size));
      // For the chunk 5 CRLF hello CRLF, eol is 1, the data starts at 3 and 1 + 2 + 5 + 2 = 10
      // bytes are dropped. The closing chunk of size 0 is dropped the same way before the loop
      // ends.
      body.remove_prefix(eol + 2 + size + 2);
      if (size == 0) break;
    }
  } else {
    r.body = std::string(body);
  }
  return r;
}

Recorded record(http::Handler& h, http::Request r, bool streaming) {
  CaptureSink sink(streaming);
  http::Response w(sink, r.method == "HEAD", r.version, true);
  h.serveHTTP(w, r);
  // Read before finish(), whose own sends must not count as the handler's.
  const int before = sink.sends;
  w.finish();
  Recorded out;
  out.raw = sink.raw;
  out.flushes = before;
  out.response = parseResponse(out.raw, r.method == "HEAD");
  return out;
}

Recorded record(http::Handler& h, const std::string& method, const std::string& target,
                const std::vector<std::pair<std::string, std::string>>& headers, bool streaming) {
  auto r = http::Request::make(method, target);
  if (!r) throw std::runtime_error(r.error().message());
  r->host = "example.test";
  for (const auto& [k, v] : headers) r->headers.add(k, v);
  return record(h, std::move(*r), streaming);
}

}  // namespace orvane::testing
