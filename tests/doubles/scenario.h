// What the model-server double answers: its models, its version and the
// scripts of chats, pulls and plain answers a test sets up. The JSON form is
// described in README.md; every member is optional, an absent one keeps the
// built-in value.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orvane::doubles {

struct InstalledModel {
  std::string name;
  std::int64_t size = 0;
  std::string modifiedAt;  // filled with the load time when absent
  std::string digest;      // 64 hex digits; derived from the name when absent
};

struct LoadedModel {
  std::string name;
  std::int64_t size = 0;
  std::optional<std::int64_t> sizeVram;  // absent: all of it in GPU memory
  std::string expiresAt;                 // filled with load time + 5 min when absent
  std::string digest;
};

struct ChatRule {
  std::string match;  // text looked for in the last user message; empty matches all
  std::vector<std::string> tokens;
  int delayMs = 0;            // before every line after the first
  int firstByteDelayMs = 0;   // before anything is sent
  std::optional<int> status;  // answer this status and body instead of chatting
  std::string body;
  bool done = true;                    // false: the stream ends without a done:true line
  std::string doneContent;             // content carried by the done:true line
  std::vector<std::string> junkLines;  // raw lines written after each token line
  // For measuring relay delays: each token's text is the monotonic clock
  // (nanoseconds) at the moment it is sent; timestamps tokens are sent.
  int timestamps = 0;
};

struct PullScript {
  std::string name;
  std::int64_t total = 2'000'000'000;  // bytes, also the size of the model once pulled
  int steps = 4;                       // progress lines
  int delayMs = 0;                     // before every progress line
  std::string error;                   // sent after the progress lines instead of success
  // For measuring relay delays: progress lines sent before the others, each
  // with "completed" holding the monotonic clock (nanoseconds) when sent.
  int timestamps = 0;
};

// A fixed answer to one route, ahead of its normal behaviour.
struct Override {
  std::string route;  // "GET /api/tags"
  int status = 200;
  std::string body;
  int delayMs = 0;
};

struct Scenario {
  std::string version = "0.12.6";
  std::vector<InstalledModel> models;
  std::vector<LoadedModel> loaded;
  std::vector<ChatRule> chat;
  std::vector<PullScript> pulls;
  std::vector<Override> overrides;

  // The first rule that applies to the last user message, else the built-in reply.
  ChatRule chatRule(std::string_view lastUserMessage) const;
  InstalledModel* findModel(std::string_view name);
  const PullScript* findPull(std::string_view name) const;
  const Override* findOverride(std::string_view method, std::string_view path) const;
  // Removes the model from the installed and loaded lists; false when absent.
  bool removeModel(std::string_view name);
};

// The built-in scenario: one installed model (mistral:7b), none loaded.
Scenario defaultScenario(std::chrono::system_clock::time_point now);

// Reads a scenario; absent members keep the built-in values.
Expected<Scenario> parseScenario(std::string_view text, std::chrono::system_clock::time_point now);

// The full name of a model: "mistral" is "mistral:latest".
std::string canonicalName(std::string_view name);
bool sameModel(std::string_view a, std::string_view b);

// A stable 64-hex-digit digest for a model that was given none.
std::string digestFor(std::string_view name);

}  // namespace orvane::doubles
