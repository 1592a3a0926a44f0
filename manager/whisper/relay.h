// The local speech-recognition server (an OpenAI-style API on port 9000 of
// the workstation), reached on behalf of the dashboard: whether it answers
// and which models it offers, and the relay of an audio upload to its
// transcription endpoint and of its answer back, both streamed: nothing of
// an upload or an answer is held beyond one buffer, in memory or on disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/duration.h"
#include "common/error.h"
#include "common/http/client.h"
#include "common/http/message.h"
#include "common/json.h"

namespace orvane::whisper {

// The server's addresses are fixed.
inline constexpr std::string_view kModelsURL = "http://localhost:9000/v1/models";
inline constexpr std::string_view kTranscribeURL = "http://localhost:9000/v1/audio/transcriptions";

inline constexpr std::int64_t kMaxUpload = 209'715'200;  // 200 MiB
inline constexpr Duration kStatusLimit = std::chrono::seconds(5);
inline constexpr Duration kRelayLimit = std::chrono::seconds(600);
// How long the upload or the answer may stall without a byte.
inline constexpr Duration kRelayIdle = std::chrono::seconds(60);
// Transcriptions relayed at once.
inline constexpr std::size_t kMaxTranscriptions = 4;

struct whisperStatusResponse {
  bool Available = false;
  std::vector<std::string> Models;  // left out when empty
  std::string Error;                // left out when empty
};

void toJson(json::Writer& w, const whisperStatusResponse& v);

// Asks the server for its models, within kStatusLimit, whatever the caller.
whisperStatusResponse CheckStatus();

// The upload as the server receives it: failing on the read that passes
// limit bytes ("http: request body too large").
class LimitedBody final : public http::BodySource {
 public:
  LimitedBody(http::Request& r, std::int64_t limit) : r_(r), left_(limit) {}
  Expected<std::size_t> read(char* buf, std::size_t cap) override;
  bool canReadToPipe() const override { return r_.bodyCanReadToPipe(); }
  Expected<std::size_t> readToPipe(int pipeFd, std::size_t max) override;

 private:
  // One byte more than allowed is asked for, so that passing the limit is
  // seen on the read that does it.
  std::size_t allowed(std::size_t cap) const;
  Expected<std::size_t> counted(Expected<std::size_t> n);

  http::Request& r_;
  std::int64_t left_;
};

// Sends the upload to the transcription endpoint as it arrives and returns
// the server's answer once its status and headers are in. length: the
// upload's declared length, or -1. An upload declared longer than
// kMaxUpload fails before the server is contacted.
Expected<std::unique_ptr<http::Exchange>> Transcribe(const Context& ctx, http::Request& upload,
                                                     std::int64_t length,
                                                     std::string_view contentType);

// Copies the server's answer to w: every header (but those of the
// connection's framing), the status, then the body as it is read. An answer
// that breaks mid-way is given up (w.abort()), so the client sees it broken
// too, and its error returned.
Status CopyAnswer(http::Exchange& answer, http::ResponseWriter& w);

}  // namespace orvane::whisper
