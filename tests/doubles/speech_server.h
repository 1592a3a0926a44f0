// The speech-server double: the two routes of the OpenAI-style API the
// manager relays to (GET /v1/models, POST /v1/audio/transcriptions). A
// transcription's multipart body is read as it arrives, checked for its
// framing and hashed (FNV-1a, 64 bits) without being kept, so that a test
// can compare it byte for byte with what it sent. Control routes under
// /__double/ replace the scenario and list the uploads received.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tests/doubles/model_server.h"

namespace orvane::doubles {

// Serves until SIGINT or SIGTERM (listen: "127.0.0.1:9000" when empty);
// returns the process's exit status.
int serveSpeechServer(const ServeOptions& options);

// FNV-1a over bytes, continued from h.
inline constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
inline std::uint64_t fnv1a(std::uint64_t h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace orvane::doubles
