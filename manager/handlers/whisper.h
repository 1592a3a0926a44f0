// The speech screen's endpoints: the speech server's status and the relay of
// a transcription to it, a few at once (each may hold its request for ten
// minutes); one more is answered 429.
#pragma once

#include <cstddef>

#include "common/http/message.h"
#include "common/slots.h"
#include "manager/whisper/relay.h"

namespace orvane::handlers {

class WhisperHandler {
 public:
  explicit WhisperHandler(std::size_t atOnce = whisper::kMaxTranscriptions)
      : transcriptions(atOnce) {}

  // GET /api/whisper/status
  void Status(http::ResponseWriter& w, http::Request& r);
  // POST /api/whisper/transcribe
  void Transcribe(http::ResponseWriter& w, http::Request& r);

 private:
  Slots transcriptions;
};

}  // namespace orvane::handlers
