// The dashboard's model-server screen: the diagnostic snapshot, the deletion
// of a model and its download with progress as server-sent events.
#pragma once

#include <string>

#include "common/http/message.h"
#include "manager/executor/executor.h"
#include "manager/ollama/diagnostic.h"
#include "manager/ollama/library.h"

namespace orvane::handlers {

class OllamaHandler {
 public:
  // ollamaURL: the model-server client's base URL, without trailing "/".
  OllamaHandler(executor::Executor& exec, const std::string& ollamaURL,
                ollama::PullLimits pulls = {})
      : diagnostics(exec, ollamaURL), library(ollamaURL, pulls) {}

  void Diagnostic(http::ResponseWriter& w, http::Request& r);   // GET /api/ollama/diagnostic
  void DeleteModel(http::ResponseWriter& w, http::Request& r);  // DELETE /api/ollama/models
  void PullModel(http::ResponseWriter& w, http::Request& r);    // POST /api/ollama/models/pull

 private:
  ollama::Diagnostics diagnostics;
  ollama::Library library;
};

}  // namespace orvane::handlers
