// Framing of one HTTP/1.x answer over a byte sink: the status line and
// headers, Content-Length for an answer that is short and complete when its
// handler returns, chunked transfer once a handler flushes or writes more
// than a small buffer, bodies dropped for HEAD, Date and sniffed Content-Type.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/http/message.h"

namespace orvane::http {

class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Sends the pieces in order; false once the connection has failed. The
  // pieces stay valid until the Response that passed them is destroyed.
  virtual bool send(std::span<const std::string_view> pieces) = 0;
  // True when bytes may go out before the handler returns.
  virtual bool streams() const = 0;
  // True once the server is shutting down: the answer then closes the
  // connection.
  virtual bool serverClosing() const { return false; }
};

class Response final : public ResponseWriter {
 public:
  // Bodies up to this size are held back, so that a short answer gets a
  // Content-Length instead of chunks.
  static constexpr std::size_t kBufferBeforeChunking = 2048;

  Response(ResponseSink& sink, bool headRequest, int version, bool keepAlive);

  // After the status is sent, changes go to a scratch copy and are lost.
  Headers& header() override { return wroteHeader_ ? late_ : header_; }
  void writeHeader(int status) override;
  bool write(std::string_view data) override;
  bool writeStatic(std::string_view data) override;
  bool flush() override;
  bool canFlush() const override { return sink_.streams(); }
  void abort() override;

  // Sends what is left once the handler has returned.
  bool finish();

  int status() const { return status_; }
  bool headerWritten() const { return wroteHeader_; }
  // True once the connection failed or the handler gave the answer up.
  bool failed() const { return failed_; }
  // The connection cannot carry another request after this answer.
  bool closeAfter() const { return closeAfter_; }
  // Asks for "Connection: close" (server shutting down); effective if the
  // head is not sent yet.
  void requestClose() { closeAfter_ = true; }

 private:
  bool append(std::string_view data, bool isStatic);
  std::string_view body() const { return static_.empty() ? std::string_view(pending_) : static_; }
  void buildHead(bool final);
  bool sendBody(bool final);

  ResponseSink& sink_;
  const bool headRequest_;
  const int version_;
  Headers header_;
  Headers late_;  // receives changes made after the status was sent
  int status_ = 200;
  bool wroteHeader_ = false;
  bool headSent_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool closeAfter_;
  std::int64_t declaredLength_ = -1;
  std::uint64_t written_ = 0;
  std::string headBytes_;
  std::string pending_;
  std::string_view static_;
  std::string sniff_;  // first bytes of a HEAD answer's discarded body
  std::string chunkHead_;
};

}  // namespace orvane::http
