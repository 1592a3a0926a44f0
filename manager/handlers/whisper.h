// The speech screen's endpoints: the speech server's status and the relay of
// a transcription to it.
#pragma once

#include "common/http/message.h"

namespace orvane::handlers {

class WhisperHandler {
 public:
  // GET /api/whisper/status
  void Status(http::ResponseWriter& w, http::Request& r);
  // POST /api/whisper/transcribe
  void Transcribe(http::ResponseWriter& w, http::Request& r);
};

}  // namespace orvane::handlers
