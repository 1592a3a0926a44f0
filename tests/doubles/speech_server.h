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

namespace orvane::doubles {

struct SpeechServeOptions {
  std::string listen = "127.0.0.1:9000";
  std::string scenarioPath;  // read at start; empty: the built-in scenario
};

// Serves until SIGINT or SIGTERM; returns the process's exit status.
int serveSpeechServer(const SpeechServeOptions& options);

// FNV-1a over bytes, continued from h.
inline constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
std::uint64_t fnv1a(std::uint64_t h, std::string_view bytes);

}  // namespace orvane::doubles
