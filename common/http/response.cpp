/*
 * Turns a handler's calls into the bytes of one answer. writeHeader only records the status and
 * any declared length; append holds the body back until it outgrows the buffer, the handler
 * flushes or finish is called. Each of these ends in sendBody, whose first call has buildHead
 * choose the framing from what is known by then: a Content-Length if the body is complete,
 * otherwise chunks or, for HTTP/1.0, the end of the connection. Once failed_ is set nothing more
 * is sent, and closeAfter_ tells the caller that the connection cannot be used again.
 */
#include "common/http/response.h"

#include <array>
#include <charconv>
#include <ctime>

#include "common/http/sniff.h"
#include "common/strings.h"

namespace orvane::http {

namespace {

// These statuses end at the blank line after the head; a client would read body bytes after them
// as the start of the next answer.
bool bodyAllowed(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

// "Tue, 15 Dec 2026 02:10:37 GMT", cached per thread for the current second.
std::string_view httpDate() {
  // The view returned points into this thread's buffer, which a later call may overwrite, so it
  // has to be copied at once, as buildHead does.
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[40];
  thread_local std::size_t len = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &now);
#else
    gmtime_r(&now, &tm);
#endif
    len = std::strftime(cached, sizeof cached, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedSecond = now;
  }
  return {cached, len};
}

void appendHeaderValue(std::string& out, std::string_view v) {
  // A line break inside a value would start a new header line.
  const std::size_t start = out.size();
  out.append(v);
  // Starts at the appended part, since the line ends already in out must survive.
  for (std::size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

void appendNumber(std::string& out, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and ec needs
  // no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace

Response::Response(ResponseSink& sink, bool headRequest, int version, bool keepAlive)
    : sink_(sink), headRequest_(headRequest), version_(version), closeAfter_(!keepAlive) {}

void Response::writeHeader(int status) {
  if (wroteHeader_) return;
  wroteHeader_ = true;
  status_ = status;
  // A length that is not a plain non-negative number, such as "12abc", is removed, so that
  // buildHead frames the answer as if none had been declared.
  if (std::string_view cl = header_.get("Content-Length"); !cl.empty()) {
    std::int64_t v = -1;
    auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (ec == std::errc() && end == cl.data() + cl.size() && v >= 0) {
      declaredLength_ = v;
    } else {
      header_.del("Content-Length");
    }
  }
}

bool Response::write(std::string_view data) {
  return append(data, false);
}

bool Response::writeStatic(std::string_view data) {
  return append(data, true);
}

bool Response::append(std::string_view data, bool isStatic) {
  if (failed_) return false;
  if (!wroteHeader_) writeHeader(200);
  if (!bodyAllowed(status_)) return false;
  if (data.empty()) return true;
  // A piece that would pass the declared length is refused whole: with 10 declared and 8 written,
  // 3 more bytes add nothing.
  if (declaredLength_ >= 0 && written_ + data.size() > static_cast<std::uint64_t>(declaredLength_))
    return false;
  written_ += data.size();
  // A HEAD body is counted for its Content-Length and its first 512 bytes kept for the type, but
  // none of it is sent.
  if (headRequest_) {
    if (!headSent_ && sniff_.size() < 512) sniff_.append(data.substr(0, 512 - sniff_.size()));
    return true;
  }
  // The view is kept uncopied only while nothing else is held. body() shows either static_ or
  // pending_, so a second piece first moves the static one into pending_ to keep the order.
  if (isStatic && pending_.empty() && static_.empty()) {
    static_ = data;
  } else {
    if (!static_.empty()) {
      pending_.assign(static_);
      static_ = {};
    }
    pending_.append(data);
  }
  // Exactly 2048 bytes are still held and 2049 go out. A sink that does not stream gets the whole
  // body from finish.
  if (sink_.streams() && body().size() > kBufferBeforeChunking) return sendBody(false);
  return true;
}

bool Response::flush() {
  if (!sink_.streams() || failed_) return false;
  if (!wroteHeader_) writeHeader(200);
  return sendBody(false);
}

void Response::abort() {
  // With failed_ set, append, flush and finish all return false, so the closing chunk is never
  // sent.
  failed_ = true;
  closeAfter_ = true;
  pending_.clear();
  static_ = {};
}

bool Response::finish() {
  if (!wroteHeader_) writeHeader(200);
  if (failed_) return false;
  // Only a shortfall can get here, as append refuses any excess: with 100 declared and 60 written,
  // the client would take 40 bytes of the next answer for the rest. HEAD is exempt because its
  // handler need not write the body.
  if (declaredLength_ >= 0 && !headRequest_ && bodyAllowed(status_) &&
      written_ != static_cast<std::uint64_t>(declaredLength_)) {
    closeAfter_ = true;  // the declared length was not met: the framing is lost
  }
  return sendBody(true);
}

void Response::buildHead(bool final) {
  const bool allowed = bodyAllowed(status_);
  bool hasType = false, hasDate = false;
  // A first pass over the fields, because closeAfter_ must be settled before the second pass
  // decides which Connection field to write.
  header_.forEach([&](std::string_view k, std::string_view v) {
    if (text::equalFoldAscii(k, "Content-Type")) {
      hasType = true;
    } else if (text::equalFoldAscii(k, "Date")) {
      hasDate = true;
    } else if (text::equalFoldAscii(k, "Connection") && v.find("close") != std::string_view::npos) {
      closeAfter_ = true;
    }
  });
  std::string_view sniffed;
  if (allowed && !hasType) {
    const std::string_view sample = headRequest_ ? std::string_view(sniff_) : body();
    if (!sample.empty()) sniffed = detectContentType(sample);
  }
  bool length = false;
  std::uint64_t size = 0;
  if (!allowed || declaredLength_ >= 0) {
    // No body, or the handler framed it itself.
  } else if (final) {
    size = headRequest_ ? written_ : body().size();
    // A HEAD answer whose handler wrote nothing gets no length, since 0 would claim that the body
    // of a GET is empty.
    length = !(headRequest_ && size == 0);
  } else if (!headRequest_) {
    if (version_ >= 11) {
      chunked_ = true;
    } else {
      closeAfter_ = true;  // HTTP/1.0: the body ends with the connection
    }
  }
  if (sink_.serverClosing()) closeAfter_ = true;

  std::string& out = headBytes_;
  out.clear();
  out.reserve(512);
  out.append("HTTP/1.1 ");
  appendNumber(out, static_cast<std::uint64_t>(status_));
  out.push_back(' ');
  out.append(statusText(status_));
  out.append("\r\n");
  bool handlerConnection = false;
  header_.forEach([&](std::string_view k, std::string_view v) {
    // The framing is the server's to say; so is the connection's end, but a
    // connection that stays open carries the handler's own word on it.
    if (text::equalFoldAscii(k, "Connection")) {
      if (closeAfter_) return;
      handlerConnection = true;
    } else if (text::equalFoldAscii(k, "Transfer-Encoding") ||
               (!allowed && text::equalFoldAscii(k, "Content-Length"))) {
      return;
    }
    out.append(k).append(": ");
    appendHeaderValue(out, v);
    out.append("\r\n");
  });
  if (!sniffed.empty()) out.append("Content-Type: ").append(sniffed).append("\r\n");
  // False when the handler declared a length: its own field was copied above, and a second one
  // must not follow.
  if (length) {
    out.append("Content-Length: ");
    appendNumber(out, size);
    out.append("\r\n");
  }
  if (chunked_) out.append("Transfer-Encoding: chunked\r\n");
  if (closeAfter_) {
    out.append("Connection: close\r\n");
  } else if (version_ == 10 && !handlerConnection) {
    out.append("Connection: keep-alive\r\n");
  }
  if (!hasDate) out.append("Date: ").append(httpDate()).append("\r\n");
  out.append("\r\n");
}

bool Response::sendBody(bool final) {
  // Five at most: head, chunk size, data, line end and last chunk.
  std::array<std::string_view, 5> pieces;
  std::size_t n = 0;
  if (!headSent_) {
    buildHead(final);
    headSent_ = true;
    pieces[n++] = headBytes_;
  }
  const std::string_view b = headRequest_ ? std::string_view() : body();
  // An empty piece must not become a chunk, because a chunk of size 0 ends the body.
  if (!b.empty()) {
    if (chunked_) {
      static constexpr char kHex[] = "0123456789abcdef";
      chunkHead_.clear();
      // Writes the size in hex from the top digit down, skipping leading zeros: 2049 bytes give
      // "801".
      for (int shift = 60; shift >= 0; shift -= 4) {
        const auto digit = (b.size() >> shift) & 0xF;
        if (digit != 0 || !chunkHead_.empty() || shift == 0) chunkHead_.push_back(kHex[digit]);
      }
      chunkHead_.append("\r\n");
      pieces[n++] = chunkHead_;
      pieces[n++] = b;
      pieces[n++] = "\r\n";
    } else {
      pieces[n++] = b;
    }
  }
  if (final && chunked_) pieces[n++] = "0\r\n\r\n";
  if (n == 0) return true;
  const bool ok = sink_.send(std::span<const std::string_view>(pieces.data(), n));
  // What went out mid-way is dropped, so that the next call does not send it twice.
  if (!final) {
    pending_.clear();
    static_ = {};
  }
  if (!ok) {
    failed_ = true;
    closeAfter_ = true;
  }
  return ok;
}

}  // namespace orvane::http
