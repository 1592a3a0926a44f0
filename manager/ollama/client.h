// The manager's client of the local model server: it keeps the current model
// and the assistant mode (which chooses the system prompt), streams a chat
// answer to a dashboard as newline-delimited JSON chunks ending with the
// commands found in the answer, asks one-shot questions, and lists models.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/http/client.h"
#include "common/http/message.h"
#include "common/json.h"

namespace orvane::ollama {

struct Message {
  std::string Role;
  std::string Content;
};

struct ChatRequest {
  std::string Model;
  std::vector<Message> Messages;
  bool Stream = false;
};

struct ChatResponse {
  std::string Model;
  std::string CreatedAt;
  ollama::Message Message;
  bool Done = false;
};

struct ModelInfo {
  std::string Name;
  std::int64_t Size = 0;
  std::string ModifiedAt;
};

struct StreamChunk {
  std::string Type;  // "token", "done" or "error"
  std::string Content;
  std::vector<std::string> Commands;  // left out when empty
};

void toJson(json::Writer& w, const Message& m);
Status fromJson(const boost::json::value& v, Message& m);
void toJson(json::Writer& w, const ChatRequest& r);
Status fromJson(const boost::json::value& v, ChatResponse& r);
void toJson(json::Writer& w, const ModelInfo& m);
Status fromJson(const boost::json::value& v, ModelInfo& m);
void toJson(json::Writer& w, const StreamChunk& c);

class Client {
 public:
  // baseURL without trailing "/".
  Client(std::string baseURL, std::string model);

  // Only "expert" and "dummy" are taken; anything else is ignored.
  void SetMode(std::string_view mode);
  std::string GetMode() const;
  std::string GetModel() const;
  // An empty name is ignored; the server is not asked whether it has it.
  void SetModel(std::string_view model);
  const std::string& GetBaseURL() const { return baseURL; }

  // Streams the answer to messages (after the mode's system prompt) into w:
  // "token" chunks, then a "done" chunk with the extracted commands. Returns
  // an error, with nothing written, when the exchange fails before the
  // stream starts; a read error later ends the stream and is returned.
  Status ChatStream(const Context& ctx, const std::vector<Message>& messages,
                    http::ResponseWriter& w);
  // One exchange, not streamed, with the given system prompt.
  Expected<std::string> ChatWithPrompt(const Context& ctx, std::string_view systemPrompt,
                                       std::string_view user);
  // Never fails: the flag and a French message that explains it.
  std::pair<bool, std::string> IsAvailable(const Context& ctx);
  Expected<std::vector<ModelInfo>> ListModels(const Context& ctx);

 private:
  std::string getSystemPrompt() const;

  const std::string baseURL;
  std::string model;
  http::Client httpClient;
  std::string mode;
  mutable std::shared_mutex mu;  // guards model and mode
};

std::unique_ptr<Client> NewClient(std::string_view baseURL, std::string model);

}  // namespace orvane::ollama
