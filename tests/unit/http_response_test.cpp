/*
 * Runs small handlers through record() and checks what comes out: how the body is framed, which
 * headers are filled in, and whether the connection stays open. The response tests wrap a lambda
 * in Fn, let it write to the ResponseWriter, then look at the parsed response, the raw bytes or
 * the flush count. Order matters inside a handler, because header changes made after writeHeader()
 * are lost and a flush sends the body before its length is known. The closing test calls
 * detectContentType() directly, without a handler.
 */
#include <gtest/gtest.h>

#include <functional>

#include "common/http/sniff.h"
#include "tests/support/recorder.h"

namespace orvane::http {
namespace {

using testing::record;

// Lets a lambda stand in for a Handler. It owns the callable, but whatever the lambda captures by
// reference must outlive the record() call.
class Fn final : public Handler {
 public:
  explicit Fn(std::function<void(ResponseWriter&, Request&)> f) : f_(std::move(f)) {}
  void serveHTTP(ResponseWriter& w, Request& r) override { f_(w, r); }

 private:
  std::function<void(ResponseWriter&, Request&)> f_;
};

TEST(Response, ShortCompleteBodyGetsALengthAndASniffedType) {
  Fn h([](ResponseWriter& w, Request&) { w.write("hello"); });
  auto rec = record(h, "GET", "/");
  EXPECT_EQ(rec.response.status, 200);
  EXPECT_EQ(rec.response.header("Content-Length"), "5");
  EXPECT_EQ(rec.response.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(rec.response.header("Date").empty());
  EXPECT_EQ(rec.response.body, "hello");
}

// An explicit zero length tells the client that the body is empty. With no bytes to sniff, no type
// is made up.
TEST(Response, NoBodyGivesZeroLengthAndNoType) {
  Fn h([](ResponseWriter& w, Request&) { w.writeHeader(200); });
  auto rec = record(h, "GET", "/");
  EXPECT_EQ(rec.response.header("Content-Length"), "0");
  EXPECT_FALSE(rec.response.hasHeader("Content-Type"));
}

TEST(Response, LongOrFlushedBodiesAreChunkedWhenTheWriterStreams) {
  const std::string big(5000, 'x');
  // The same handler is recorded twice. The 5000 bytes go out in chunks when streaming is on, and
  // are held back and measured when it is off.
  Fn h([&](ResponseWriter& w, Request&) { w.write(big); });
  auto streamed = record(h, "GET", "/", {}, /*streaming=*/true);
  EXPECT_EQ(streamed.response.header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(streamed.response.hasHeader("Content-Length"));
  EXPECT_EQ(streamed.response.body, big);
  auto held = record(h, "GET", "/", {}, /*streaming=*/false);
  EXPECT_EQ(held.response.header("Content-Length"), "5000");

  Fn flushing([](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "application/x-ndjson");
    for (int i = 0; i < 3; ++i) {
      w.write("line\n");
      // The flush after each write is what makes each line a chunk of its own; the raw bytes are
      // compared below for that reason.
      EXPECT_TRUE(w.flush());
    }
  });
  auto rec = record(flushing, "GET", "/");
  EXPECT_EQ(rec.flushes, 3);
  EXPECT_EQ(rec.response.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(rec.response.body, "line\nline\nline\n");
  // A chunk is its size in hex, a line break, the data and another line break. "line\n" is 5
  // bytes, and the chunk of size 0 ends the body.
  EXPECT_NE(rec.raw.find("5\r\nline\n\r\n5\r\nline\n\r\n5\r\nline\n\r\n0\r\n\r\n"),
            std::string::npos);
}

// The 27 bytes are still counted and sniffed for HEAD, then dropped: the raw response ends at the
// blank line that closes the headers.
TEST(Response, HeadKeepsTheHeadersOfGetWithoutBody) {
  Fn h([](ResponseWriter& w, Request&) { w.write("<html><body>x</body></html>"); });
  auto rec = record(h, "HEAD", "/");
  EXPECT_EQ(rec.response.header("Content-Length"), "27");
  EXPECT_EQ(rec.response.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(rec.raw.ends_with("\r\n\r\n"));
}

TEST(Response, StatusesWithoutBody) {
  Fn h([](ResponseWriter& w, Request&) {
    w.writeHeader(204);
    // A 204 may not carry a body, so the write reports false. The check sits in the handler
    // because the recording does not show that result.
    EXPECT_FALSE(w.write("ignored"));
  });
  auto rec = record(h, "GET", "/");
  EXPECT_EQ(rec.response.status, 204);
  EXPECT_FALSE(rec.response.hasHeader("Content-Length"));
}

TEST(Response, FirstStatusWinsAndLaterHeaderChangesAreIgnored) {
  Fn h([](ResponseWriter& w, Request&) {
    w.header().set("X-A", "1");
    w.writeHeader(418);
    w.writeHeader(500);
    w.header().set("X-B", "2");
    w.write("tea");
  });
  auto rec = record(h, "GET", "/");
  EXPECT_EQ(rec.response.status, 418);
  EXPECT_EQ(rec.response.header("X-A"), "1");
  EXPECT_FALSE(rec.response.hasHeader("X-B"));
}

// Three bytes arrive where ten were promised. A client would take the start of the next response
// for the missing seven, so the connection cannot be reused.
TEST(Response, DeclaredLengthNotMetClosesTheConnection) {
  Fn h([](ResponseWriter& w, Request&) {
    w.header().set("Content-Length", "10");
    w.write("abc");
  });
  auto rec = record(h, "GET", "/");
  EXPECT_EQ(rec.response.header("Connection"), "close");
}

TEST(Response, LineBreaksCannotStartAHeader) {
  Fn h([](ResponseWriter& w, Request&) {
    w.header().set("Location", "/a\r\nSet-Cookie: x=1");
    w.writeHeader(301);
  });
  auto rec = record(h, "GET", "/");
  EXPECT_FALSE(rec.response.hasHeader("Set-Cookie"));
  // The CR and the LF each become one space, hence two spaces, and the rest stays part of the
  // Location value.
  EXPECT_EQ(rec.response.header("Location"), "/a  Set-Cookie: x=1");
}

TEST(Response, TheHandlersConnectionHeaderIsSentUnlessTheConnectionCloses) {
  Fn h([](ResponseWriter& w, Request&) {
    w.header().set("Connection", "keep-alive");
    w.write("x");
    w.flush();
  });
  // Collects each Connection header in order, so that comparing whole vectors also catches a
  // second one sent beside the first.
  auto connectionHeaders = [](const testing::Recorded& rec) {
    std::vector<std::string> values;
    for (const auto& [k, v] : rec.response.headers)
      if (k == "Connection") values.push_back(v);
    return values;
  };
  auto kept = record(h, "GET", "/");
  EXPECT_EQ(connectionHeaders(kept), std::vector<std::string>{"keep-alive"});
  // The server's decision to close (an HTTP/1.0 stream ends with the
  // connection) wins over the handler's wish.
  auto req = *Request::make("GET", "/");
  req.version = 10;
  auto closing = record(h, req);
  EXPECT_EQ(connectionHeaders(closing), std::vector<std::string>{"close"});
}

// HTTP/1.0 has no chunked encoding. A short body gets a length and can keep the connection; a
// flushed one has no known length, so closing the connection marks its end.
TEST(Response, Http10KeepsAliveOrClosesForStreams) {
  Fn small([](ResponseWriter& w, Request&) { w.write("x"); });
  auto req = *Request::make("GET", "/");
  req.version = 10;
  EXPECT_EQ(record(small, req).response.header("Connection"), "keep-alive");
  Fn stream([](ResponseWriter& w, Request&) {
    w.write("x");
    w.flush();
  });
  auto rec = record(stream, req);
  EXPECT_EQ(rec.response.header("Connection"), "close");
  EXPECT_FALSE(rec.response.hasHeader("Transfer-Encoding"));
}

// Leading blanks do not hide the doctype. The binary sample passes its length of 3 because a C
// string would stop at its first zero byte.
TEST(Sniff, DetectsTheCommonTypes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<p>x</p>", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"%PDF-1.4", "application/pdf"},
      {"compliments:\n  - \"x\"\n", "text/plain; charset=utf-8"},
      {std::string("\x00\x01\x02", 3), "application/octet-stream"},
      {"{\"a\":1}", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(detectContentType(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace orvane::http
