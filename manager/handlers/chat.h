// The assistant's endpoints: the streamed chat with the system context added
// to the question, the validated execution of a proposed command, and the
// status, mode and model of the model-server client.
#pragma once

#include <vector>

#include "common/http/message.h"
#include "manager/executor/executor.h"
#include "manager/ollama/client.h"
#include "manager/sysinfo/collector.h"

namespace orvane::handlers {

class ChatHandler {
 public:
  ChatHandler(ollama::Client& ollama, executor::Executor& exec, sysinfo::Collector& collector)
      : ollama(ollama), exec(exec), collector(collector) {}

  void Chat(http::ResponseWriter& w, http::Request& r);        // POST /api/chat
  void Execute(http::ResponseWriter& w, http::Request& r);     // POST /api/chat/execute
  void Status(http::ResponseWriter& w, http::Request& r);      // GET /api/chat/status
  void GetMode(http::ResponseWriter& w, http::Request& r);     // GET /api/chat/mode
  void SetMode(http::ResponseWriter& w, http::Request& r);     // POST /api/chat/mode
  void ListModels(http::ResponseWriter& w, http::Request& r);  // GET /api/chat/models
  void SetModel(http::ResponseWriter& w, http::Request& r);    // POST /api/chat/model

  // Adds the system context (and the details of a container the question
  // names) to the last user message, unless it reports execution results.
  std::vector<ollama::Message> injectContext(const Context& ctx,
                                             std::vector<ollama::Message> messages);

 private:
  ollama::Client& ollama;
  executor::Executor& exec;
  sysinfo::Collector& collector;
};

}  // namespace orvane::handlers
