#include "manager/handlers/whisper.h"

#include <charconv>

#include "common/format.h"
#include "common/json.h"
#include "common/log.h"
#include "manager/handlers/respond.h"
#include "manager/whisper/relay.h"

namespace orvane::handlers {

namespace {

// The declared length of the upload, or -1 when it comes in chunks.
std::int64_t declaredLength(const http::Request& r) {
  if (r.headers.has("Transfer-Encoding")) return -1;
  const std::string_view cl = r.headers.get("Content-Length");
  std::int64_t n = -1;
  const auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
  return ec == std::errc() && end == cl.data() + cl.size() && n >= 0 ? n : -1;
}

}  // namespace

void WhisperHandler::Status(http::ResponseWriter& w, http::Request&) {
  auto body = json::encode(whisper::CheckStatus());
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  if (body) w.write(*body + "\n");
}

void WhisperHandler::Transcribe(http::ResponseWriter& w, http::Request& r) {
  const auto slot = transcriptions.tryTake();
  if (!slot) {
    return writeError(w, 429, "Trop de transcriptions en cours (%d au plus)", transcriptions.max());
  }
  // A large upload on a slow network, then a long transcription: the
  // relay's own limits instead of the server's usual ones.
  r.setTimeouts(whisper::kRelayLimit, whisper::kRelayIdle);
  auto answer =
      whisper::Transcribe(r.context(), r, declaredLength(r), r.headers.get("Content-Type"));
  if (!answer) {
    log::line(format("Erreur appel Whisper: %v", answer.error()));
    http::plainError(w, format("Service Whisper non disponible: %v", answer.error()), 502);
    return;
  }
  if (orvane::Status s = whisper::CopyAnswer(**answer, w); !s) {
    log::line(format("Reponse Whisper interrompue: %v", s.error()));
  }
}

}  // namespace orvane::handlers
